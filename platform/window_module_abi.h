// The C interface between the program and its window module (brisvane_window.so), which is
// loaded with dlopen. Shared by window.cpp and window_webkit_module.cpp only; callers use window.h.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

// Bump when the table below changes: a module of another version is refused.
#define BV_WINDOW_ABI 1u

// Receives a text from the module: a value (is_error 0) or the reason of a failure (1).
typedef void (*bv_emit)(void* ctx, int is_error, const char* text);

typedef struct bv_filter {
    const char* name;
    const char* const* patterns;  // GTK glob patterns
    size_t n_patterns;
} bv_filter;

// Every function but init, create and run_loop may be called from any thread; they run their
// work on the window thread and wait at most wait_s for it to be taken up. 0 means success.
typedef struct bv_window_api {
    uint32_t abi;
    // Starts GTK on the calling thread, which becomes the window thread. Fails fast without a
    // display.
    int (*init)(bv_emit emit, void* ctx);
    // Window thread only.
    int (*create)(const char* url, const char* storage_dir, const char* title, int width,
                  int height, int min_width, int min_height, const char* background,
                  bv_emit emit, void* ctx);
    // Window thread only; returns when the window is closed. started (may be null) is called
    // on the window thread once the loop runs.
    void (*run_loop)(void (*started)(void*), void* started_ctx);
    // 1 once the page has finished loading (within timeout_s), else 0.
    int (*wait_loaded)(double timeout_s);
    // The expression's value as JSON text (a Promise is awaited; undefined gives "null").
    int (*evaluate)(const char* expr, double wait_s, bv_emit emit, void* ctx);
    // Emits each chosen path; nothing when the user cancels. Waits for the user without limit.
    int (*open_files)(const char* title, int multiple, const bv_filter* filters, size_t n_filters,
                      double wait_s, bv_emit emit, void* ctx);
    int (*choose_folder)(const char* title, double wait_s, bv_emit emit, void* ctx);
    int (*destroy)(double wait_s);
    int (*is_open)(void);
} bv_window_api;

// The module's single exported symbol.
typedef const bv_window_api* (*bv_window_entry)(void);
#define BV_WINDOW_ENTRY "brisvane_window_api"
}
