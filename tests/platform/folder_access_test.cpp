#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "platform/folder_access.h"

namespace {

namespace fs = std::filesystem;

TEST(FolderAccess, OnlyExistingFoldersThatPassTheSystemTest) {
    base::TempDir td("bv_access_");
    const fs::path file = td.path() / "archivo", ro = td.path() / "solo lectura";
    base::write_file(file, "x");
    fs::create_directories(ro);
    EXPECT_TRUE(platform::folder_writable(td.path()));
    EXPECT_FALSE(platform::folder_writable(file));
    EXPECT_FALSE(platform::folder_writable(td.path() / "falta"));
    EXPECT_FALSE(platform::folder_writable(""));
    // The system's own test: as root (CI) a read-only mode does not stop writing, so it passes.
    ::chmod(ro.c_str(), 0500);
    EXPECT_EQ(platform::folder_writable(ro), ::geteuid() == 0);
    ::chmod(ro.c_str(), 0700);
}

}  // namespace
