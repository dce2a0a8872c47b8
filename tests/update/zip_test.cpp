// Unpacking with a size cap: a package that unpacks to more than it may is refused while it is
// written, whatever its members declare.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "update/comprobar.h"
#include "update/paquetes.h"
#include "update/zip.h"

namespace fs = std::filesystem;
using testpaquetes::Miembro;

namespace {

// Checks the limit derived from a package's size, then that unpacking stops at a given limit, then
// that unreadable packages end in one fixed message. The packages are built in a temporary folder
// and unpacked beside it, in a folder that is cleared between cases. bytes_bajo adds up the
// regular files there, which shows how much reached the disk even when unpacking was refused. Its
// root must exist, or the directory iterator throws.
uint64_t bytes_bajo(const fs::path& root) {
    uint64_t n = 0;
    for (const auto& d : fs::recursive_directory_iterator(root))
        if (d.is_regular_file()) n += d.file_size();
    return n;
}

}  // namespace

TEST(TopeExtraido, FollowsThePackageSizeBetweenFloorAndCeiling) {
    constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
    struct Case {
        uint64_t paquete, tope;
    };
    // Twenty times 1 MiB is 20 MiB, raised to 256; twenty times 300 MiB is 6000 MiB, lowered to
    // 4096. For UINT64_MAX the product does not fit in 64 bits and the ceiling must still come
    // out.
    const Case cases[] = {
        {0, 4 * GiB},             // size unknown: the ceiling
        {1 * MiB, 256 * MiB},     // small package: the floor
        {20 * MiB, 400 * MiB},    // 20 times the package
        {300 * MiB, 4 * GiB},     // held to the ceiling
        {UINT64_MAX, 4 * GiB},
    };
    for (const auto& c : cases) EXPECT_EQ(update::tope_extraido(c.paquete), c.tope) << c.paquete;
}

TEST(ExtraerZip, MoreThanTheCapIsRefusedWhileWriting) {
    base::TempDir d("bv_zip_");
    // Three MiB of zeros compress to very little, so the package gives no hint of its unpacked
    // size.
    const std::string ceros(3 << 20, '\0');
    struct Case {
        const char* name;
        std::vector<Miembro> miembros;
    };
    // In the second case each member has 700 KiB, under the 1024 KiB cap, but both make 1400, so
    // the cap has to count the running total.
    const std::vector<Case> cases = {
        {"one member of zeros over the cap", {{"Brisvane.exe", "x"}, {"ceros.bin", ceros}}},
        {"members each under the cap, together over it",
         {{"a.bin", ceros.substr(0, 700 << 10)}, {"b.bin", ceros.substr(0, 700 << 10)}}},
    };
    for (const auto& c : cases) {
        const std::string pk = (d.path() / "p.zip").string();
        testpaquetes::zip(pk, c.miembros);
        const fs::path out = d.path() / "fuera";
        try {
            update::extraer_zip(pk, out.string(), 1 << 20);
            // Reached only if nothing was thrown. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << c.name << ": extracted";
        } catch (const update::ErrorActualizar& e) {
            EXPECT_EQ(std::string(e.what()),
                      "el paquete se descomprime en más de 1 MB: está dañado o no es una versión del programa "
                      "(no se instala nada)")
                << c.name;
        }
        // Part of the package may be on disk when the refusal comes, but never more than the cap.
        EXPECT_LE(bytes_bajo(out), 1u << 20) << c.name;
        // Files left here would be counted in the next case.
        fs::remove_all(out);
    }
    // Under the cap, everything arrives.
    const std::string pk = (d.path() / "p.zip").string();
    testpaquetes::zip(pk, {{"Brisvane.exe", "nuevo"}, {"lib/a.bin", ceros.substr(0, 500 << 10)}});
    update::extraer_zip(pk, (d.path() / "bien").string(), 1 << 20);
    // Five bytes of "nuevo" plus 512000. The package has no entry for "lib", so unpacking must
    // create that folder itself.
    EXPECT_EQ(bytes_bajo(d.path() / "bien"), 5u + (500u << 10));
}

// A package the zip reader cannot follow is told in the program's words, whatever the reader
// found wrong (its own English goes to the log).
TEST(ExtraerZip, AnUnreadablePackageIsTheProgramsSentence) {
    base::TempDir d("bv_zip_");
    std::string texto;
    // The multiplication scatters the line numbers so that the text does not compress too far: the
    // damage below needs an archive of at least 2200 bytes.
    for (int i = 0; i < 20000; ++i) texto += "línea " + std::to_string(i * 7919 % 10007) + " del programa\n";
    const std::string bueno_pk = (d.path() / "bueno.zip").string();
    testpaquetes::zip(bueno_pk, {{"Brisvane.exe", texto}, {"lib/datos.txt", texto.substr(1000)}});
    const std::string bueno = base::read_file(bueno_pk);
    std::string datos_rotos = bueno;
    // Starts beyond the first member's header, so the names stay readable and the compressed data
    // is what breaks.
    for (size_t i = 200; i < 2200; ++i) datos_rotos[i] = static_cast<char>(datos_rotos[i] ^ 0x5a);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not a zip", "esto no es un zip"},
        {"cut in half", bueno.substr(0, bueno.size() / 2)},
        {"cut after the first header", bueno.substr(0, 60)},
        {"damaged compressed data", datos_rotos},
    };
    for (const auto& c : cases) {
        const std::string pk = (d.path() / "p.zip").string();
        base::write_file(pk, c.bytes);
        try {
            // The 1 GiB cap is far above the size of the texts, so a refusal cannot come from the
            // size limit.
            update::extraer_zip(pk, (d.path() / "fuera").string(), 1 << 30);
            ADD_FAILURE() << c.name << ": extracted";
        } catch (const update::ErrorActualizar& e) {
            EXPECT_EQ(std::string(e.what()),
                      "el paquete descargado está dañado o no es una versión del programa (no se instala nada)")
                << c.name;
        } catch (const std::exception& e) {
            // An exception of another type means that the reader's own error got out untranslated;
            // its text is shown.
            ADD_FAILURE() << c.name << ": " << e.what();
        }
        fs::remove_all(d.path() / "fuera");
    }
}
