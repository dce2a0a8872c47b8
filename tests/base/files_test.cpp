/*
 * Exercises the file helpers of base on real files, each test inside temporary folders that are
 * removed when their owner goes out of scope. The central rule is that a result is first written
 * under a partial name beside the target and takes the final name only when whole, so a failure
 * leaves the earlier file intact and no partial behind. Obstacles such as FIFOs, device links and
 * folders are placed at those names to see that they are replaced or refused. Calls that could
 * block on them run on a second thread with a time limit. Several checks compare the full error
 * sentence, so rewording a message in base means changing it here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>

#include "base/files.h"
#include "support/disco_lleno.h"

namespace {

namespace fs = std::filesystem;

TEST(Files, ReadWriteWholeFiles) {
    base::TempDir td("bv_files_");
    auto p = td.path() / "datos.bin";
    // The length 4 is needed because the literal holds a zero byte; without it the string would
    // end after "a". The byte 0xff is not valid UTF-8, so the contents must pass through as plain
    // bytes.
    std::string data("a\0b\xff", 4);
    data += std::string(200000, 'z');
    base::write_file(p, data);
    EXPECT_EQ(base::read_file(p), data);
    base::write_file(p, "corto");  // truncates
    EXPECT_EQ(base::read_file(p), "corto");
    try {
        base::read_file(td.path() / "falta.txt");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("falta.txt"), std::string::npos);
    }
    // The folder "no" does not exist, and write_file reports that instead of creating it.
    EXPECT_THROW(base::write_file(td.path() / "no" / "x.txt", "x"), std::runtime_error);
}

TEST(Files, WriteAtomicReplacesAndLeavesNoTemporary) {
    base::TempDir td("bv_files_");
    auto p = td.path() / "ajustes.json";
    base::write_file(p, "viejo");
    base::write_atomic(p, "nuevo");
    EXPECT_EQ(base::read_file(p), "nuevo");
    EXPECT_FALSE(fs::exists(td.path() / "ajustes.json.tmp"));
    base::write_atomic(p, "otro", ".part");
    EXPECT_EQ(base::read_file(p), "otro");
    EXPECT_FALSE(fs::exists(td.path() / "ajustes.json.part"));
    // A target that cannot be replaced (a folder) keeps the old state and cleans up.
    fs::create_directory(td.path() / "carpeta");
    fs::create_directory(td.path() / "carpeta" / "x");
    // A regular file cannot be renamed over a folder, so this fails after the name of the
    // temporary is already settled, and the next check looks for what it may have left.
    EXPECT_THROW(base::write_atomic(td.path() / "carpeta", "x"), std::runtime_error);
    EXPECT_FALSE(fs::exists(td.path() / "carpeta.tmp"));
}

TEST(Files, WriteResultReplacesOnlyWhenWhole) {
    base::TempDir td("bv_files_");
    const fs::path p = td.path() / "Boda - Brisvane.xml";
    base::write_result(p, "primera");
    EXPECT_EQ(base::read_file(p), "primera");
    base::write_result(p, "segunda");
    EXPECT_EQ(base::read_file(p), "segunda");
    EXPECT_FALSE(fs::exists(td.path() / "Boda - Brisvane.xml.parcial"));

    // A link at the partial name (here to /dev/full) is replaced, never written through.
    fs::create_symlink("/dev/full", td.path() / "Boda - Brisvane.xml.parcial");
    base::write_result(p, "tercera");
    EXPECT_EQ(base::read_file(p), "tercera");
    // symlink_status looks at the name itself and does not follow a link, so a link left in place
    // would be noticed whatever it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(td.path() / "Boda - Brisvane.xml.parcial")));

    // A folder gone: the user's sentence, nothing left.
    const fs::path gone = td.path() / "se fue" / "Boda.csv";
    try {
        base::write_result(gone, "x");
        ADD_FAILURE() << "no exception for " << gone;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "No he podido escribir «" + gone.string() + "»: la carpeta ya no existe.");
    }

    // A full disk: the sentence, the earlier file whole and nothing partial left.
    const fs::path lleno = td.path() / "lleno";
    fs::create_directories(lleno);
    // The first function puts the earlier file in place, the second attempts the larger write over
    // it. What the second sees comes back as one string of three parts joined by '|': the error
    // message, the contents of the target and whether a partial remains. An empty result means
    // that the full disk could not be set up.
    const auto said = testsupport::on_full_disk(
        lleno, [](const fs::path& d) { base::write_file(d / "Boda.xml", "segunda"); },
        [](const fs::path& d) {
            std::string r;
            try {
                base::write_result(d / "Boda.xml", std::string(100000, 'x'));
                r = "no exception";
            } catch (const std::runtime_error& e) {
                r = e.what();
            }
            r += "|" + base::read_file(d / "Boda.xml");
            r += fs::exists(fs::symlink_status(d / "Boda.xml.parcial")) ? "|partial left" : "|clean";
            return r;
        });
    if (said)
        EXPECT_EQ(*said, "No he podido escribir «" + (lleno / "Boda.xml").string() +
                             "»: no queda espacio en el disco.|segunda|clean");
    else
        std::fprintf(stderr, "no full disk can be made here (no mount namespaces): that case is not run\n");
    // The wording for each errno value is checked directly as well, so it is covered even where no
    // full disk can be made.
    EXPECT_EQ(base::write_failure_reason(ENOSPC), "no queda espacio en el disco");
    EXPECT_EQ(base::write_failure_reason(EROFS), "el disco sólo se puede leer");
}

TEST(Files, ReadRegularFileRefusesWhatIsNoPlainSmallFile) {
    base::TempDir td("bv_files_");
    const fs::path small = td.path() / "ajustes.json", big = td.path() / "grande.json",
                   fifo = td.path() / "tubo", zero = td.path() / "cero";
    base::write_file(small, "{}");
    // One byte over the limit of 1024 used below. The same file is accepted with a limit of 1025,
    // which shows that the limit itself is still allowed.
    base::write_file(big, std::string(1025, ' '));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    EXPECT_EQ(base::read_regular_file(small, 1024), "{}");
    EXPECT_EQ(base::read_regular_file(big, 1025), std::string(1025, ' '));
    // The refusal is an empty result, not an exception. Nobody writes to the FIFO, so an ordinary
    // blocking open for reading would wait forever, and /dev/zero has no end, so its contents
    // could not be read whole.
    for (const fs::path& p : {big, fifo, zero, td.path(), td.path() / "falta"})
        EXPECT_FALSE(base::read_regular_file(p, 1024)) << p;
}

// Runs f on a thread of its own; a call that has not returned after 20 s (blocked on a FIFO,
// reading a device forever) ends the test program with a message instead of hanging it.
template <typename F>
void answers(const std::string& what, F f) {
    // The launch policy forces a real thread; a deferred task would not start until get() and
    // wait_for would not report it as ready.
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "%s: no answer after 20 s\n", what.c_str());
        std::fflush(stderr);
        // Returning or throwing here would not help: the destructor of a future from std::async
        // waits for its task, so the stuck call would hang the program anyway. _Exit ends the
        // process without running destructors.
        std::_Exit(1);
    }
    // Rethrows here whatever f threw on its thread, so an unexpected exception fails the calling
    // test.
    done.get();
}

TEST(Files, TextReaderSaysWhyItDoesNotRead) {
    base::TempDir td("bv_files_");
    const fs::path fifo = td.path() / "tubo", zero = td.path() / "cero", big = td.path() / "grande.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    base::write_file(big, std::string(2048, ' '));
    base::write_file(td.path() / "nota.json", "{\"k\": 1}");
    EXPECT_EQ(base::read_text_file(td.path() / "nota.json", 1024), "{\"k\": 1}");
    // The link to /dev/zero is judged by what it points to, so it gets the same reason as the FIFO
    // and the folder. The big file has 2048 bytes against a limit of 1024.
    const std::pair<fs::path, std::string> cases[] = {
        {fifo, "no es un archivo normal"}, {zero, "no es un archivo normal"}, {td.path(), "no es un archivo normal"},
        {big, "es demasiado grande"},      {td.path() / "falta", "no existe"},
    };
    // p and why are structured bindings, so they are copied into the closure under the same names.
    // The other captures are references, which is sound because answers does not return while the
    // call is still running.
    for (const auto& [p, why] : cases)
        answers(p.string(), [&, p = p, why = why] {
            try {
                base::read_text_file(p, 1024);
                ADD_FAILURE() << p << " read";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "no se puede leer «" + p.string() + "»: " + why);
            }
        });
}

// Whatever lies at a partial or temporary name (ours by name) is replaced by a new regular file,
// never written through or waited on; a folder there is refused; a file a link points to, or
// that shares the name through a hard link, keeps its bytes.
TEST(Files, EveryWriterCreatesItsTemporaryNameAnew) {
    // One kind of obstacle. make places it at the temporary name; precious is another file that an
    // obstacle may link to and that must keep its bytes.
    struct Thing {
        const char* name;
        void (*make)(const fs::path& at, const fs::path& precious);
    };
    // The functions are plain pointers, so the lambdas cannot capture and get their paths as
    // arguments. A failed ASSERT inside one returns only from that lambda, and the checks in the
    // loop still run.
    const Thing things[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }},
        {"dangling link", [](const fs::path& at, const fs::path& p) { fs::create_symlink(p.string() + ".no", at); }},
        {"link to another file", [](const fs::path& at, const fs::path& p) { fs::create_symlink(p, at); }},
        {"hard link to another file", [](const fs::path& at, const fs::path& p) { fs::create_hard_link(p, at); }},
        {"leftover", [](const fs::path& at, const fs::path&) { base::write_file(at, "viejo y largo"); }},
    };
    // One way of writing a file. suffix must be the one that write really uses, since the obstacle
    // is placed at the final name plus suffix; with another suffix the writer would not meet it
    // and the case would prove nothing.
    struct Writer {
        const char* name;
        const char* suffix;
        void (*write)(const fs::path& final_path);
    };
    const Writer writers[] = {
        {"write_atomic", ".tmp", [](const fs::path& f) { base::write_atomic(f, "nuevo"); }},
        {"write_result", ".parcial", [](const fs::path& f) { base::write_result(f, "nuevo"); }},
        {"PartialFile", ".parcial",
         [](const fs::path& f) {
             // The constructor comes before the write, and it already refuses a folder at the
             // partial name, as the end of this test shows. commit() then moves the finished file
             // to the final name.
             base::PartialFile pf(f);
             base::write_file(pf.partial(), "nuevo");
             pf.commit();
         }},
        {"create_new_file", ".parcial",
         [](const fs::path& f) {
             fs::path tmp = f;
             tmp += ".parcial";
             // Gives an open descriptor, or -1 with the reason in errno. The caller owns the
             // descriptor and must close it, and here also renames the file itself.
             const int fd = base::create_new_file(tmp);
             ASSERT_GE(fd, 0) << std::strerror(errno);
             ASSERT_EQ(::write(fd, "nuevo", 5), 5);
             ::close(fd);
             fs::rename(tmp, f);
         }},
    };
    // Every writer meets every obstacle, 4 times 7 combinations, each in a fresh folder so that
    // nothing left by one can affect the next.
    for (const auto& w : writers)
        for (const auto& t : things) {
            SCOPED_TRACE(std::string(w.name) + " over " + t.name);
            base::TempDir td("bv_files_");
            const fs::path final_path = td.path() / "ajustes.json", precious = td.path() / "fuente.wav";
            base::write_file(precious, "intocable");
            fs::path at = final_path;
            at += w.suffix;
            t.make(at, precious);
            // SCOPED_TRACE holds only for the thread that set it, so the combination is named
            // again here for the message printed on a timeout.
            answers(std::string(w.name) + " over " + t.name, [&] { w.write(final_path); });
            EXPECT_EQ(base::read_file(final_path), "nuevo");
            // Had the writer opened the old name instead of replacing it, the link cases would
            // have put "nuevo" into this file.
            EXPECT_EQ(base::read_file(precious), "intocable");
            // A plain exists() follows links and would say false for the dangling link even if it
            // were still there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
        }
    // A folder at the name is not ours to remove: refused, left as it was.
    base::TempDir td("bv_files_");
    const fs::path f = td.path() / "look.cube";
    // The inner folder makes these folders non-empty, and its survival, checked at the end, shows
    // that their contents were not removed either.
    fs::create_directories(td.path() / "look.cube.parcial" / "dentro");
    fs::create_directories(td.path() / "ajustes.json.tmp" / "dentro");
    EXPECT_THROW(base::write_atomic(td.path() / "ajustes.json", "x"), std::runtime_error);
    try {
        base::PartialFile pf(f);
        ADD_FAILURE() << "a folder at the partial name was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "No he podido escribir «" + f.string() + "»: ya hay una carpeta con ese nombre.");
    }
    EXPECT_THROW(base::write_result(f, "x"), std::runtime_error);
    // Cleared so that the EISDIR checked below cannot be a value left by an earlier call.
    errno = 0;
    EXPECT_EQ(base::create_new_file(td.path() / "look.cube.parcial"), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(fs::is_directory(td.path() / "look.cube.parcial" / "dentro"));
    EXPECT_TRUE(fs::is_directory(td.path() / "ajustes.json.tmp" / "dentro"));
}

TEST(Files, PartialFileCommitAndDiscard) {
    base::TempDir td("bv_files_");
    auto fin = td.path() / "mezcla.wav";
    {
        // The inner scope runs the destructor before the checks: after a commit it must leave the
        // final file alone.
        base::PartialFile pf(fin);
        EXPECT_EQ(pf.partial(), td.path() / "mezcla.wav.parcial");
        base::write_file(pf.partial(), "audio");
        pf.commit();
    }
    EXPECT_EQ(base::read_file(fin), "audio");
    EXPECT_FALSE(fs::exists(td.path() / "mezcla.wav.parcial"));

    auto fin2 = td.path() / "copia.wav";
    {
        // The suffix is added to the whole name, so "copia.wav" is written as
        // "copia.wav.parcial.wav" and still ends in ".wav".
        base::PartialFile pf(fin2, ".parcial.wav");
        base::write_file(pf.partial(), "a medias");
        // destroyed without commit(): a failed or cancelled write
    }
    EXPECT_FALSE(fs::exists(fin2));
    EXPECT_FALSE(fs::exists(td.path() / "copia.wav.parcial.wav"));

    {
        base::PartialFile pf(td.path() / "x.wav");
        base::write_file(pf.partial(), "x");
        // Removes the partial at once, while the object lives; partial() goes on giving the path
        // afterwards.
        pf.discard();
        EXPECT_FALSE(fs::exists(pf.partial()));
    }
    {
        base::PartialFile pf(td.path() / "nunca.wav");  // nothing written
        // With no partial file there is nothing to rename, and commit() must report that instead
        // of passing for a success.
        EXPECT_THROW(pf.commit(), std::runtime_error);
    }
    {
        // Final name blocked by a non-empty folder: commit fails and removes the partial.
        fs::create_directories(td.path() / "ocupado" / "dentro");
        base::PartialFile pf(td.path() / "ocupado");
        base::write_file(pf.partial(), "x");
        EXPECT_THROW(pf.commit(), std::runtime_error);
        EXPECT_FALSE(fs::exists(pf.partial()));
    }
}

TEST(Files, MappedFileHoldsTheWholeFile) {
    base::TempDir t("bv_map_");
    // Three blocks of 4096 bytes and 7 more, so that with pages of that size the last one is only
    // partly filled.
    std::string bytes(3 * 4096 + 7, '\0');
    // The pattern repeats every 251 bytes, which does not divide 4096, so a block mapped at the
    // wrong place would show: the first block starts with 0, the second with 4096 * 31 % 251 =
    // 221.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    base::write_file(t.path() / "a.bin", bytes);
    {
        const base::MappedFile m(t.path() / "a.bin");
        ASSERT_EQ(m.size(), bytes.size());
        EXPECT_EQ(std::string(m.data(), m.size()), bytes);
    }
    base::write_file(t.path() / "empty.bin", "");
    // mmap refuses a length of zero, so an empty file is a case of its own: the object must still
    // be built, with size 0.
    const base::MappedFile e(t.path() / "empty.bin");
    EXPECT_EQ(e.size(), 0u);
    try {
        base::MappedFile missing(t.path() / "missing.bin");
        FAIL() << "a missing file was mapped";
    } catch (const std::runtime_error& err) {
        EXPECT_NE(std::string(err.what()).find("missing.bin"), std::string::npos);
    }
}

TEST(Files, TempDirIsPrivateAndRemoved) {
    fs::path kept;
    fs::path gone;
    {
        base::TempDir a("dravenel_");
        base::TempDir b;
        gone = a.path();
        EXPECT_NE(a.path(), b.path());
        EXPECT_EQ(a.path().filename().string().rfind("dravenel_", 0), 0u);
        struct stat st;
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        // st_mode also holds the file type, so the mask keeps just the permission bits. 0700
        // leaves the folder to its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::create_directories(a.path() / "sub" / "deep");
        base::write_file(a.path() / "sub" / "f.txt", "x");
        // release() hands the folder to the caller: b forgets its path and its destructor leaves
        // the folder on disk, so the test has to remove it itself.
        kept = b.release();
        EXPECT_TRUE(b.path().empty());
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::is_directory(kept));
    base::remove_all_quiet(kept);
    EXPECT_FALSE(fs::exists(kept));
    base::remove_all_quiet(kept);  // already gone: no error
}

// A folder the program must be able to clean up after a killed run: its exact name is told before
// it exists, never after.
TEST(Files, AnnouncedTempDirIsToldBeforeItIsMade) {
    std::vector<std::pair<fs::path, bool>> dichos;  // (name told, whether it existed then)
    // The watcher is shared by the whole program and this one refers to local variables, so it
    // must be cleared before they go out of scope. Existence is recorded during the call itself,
    // since asking later could not tell which came first.
    base::own_name_watcher() = [&](const fs::path& p, base::OwnName k) {
        EXPECT_EQ(k, base::OwnName::private_folder);
        dichos.emplace_back(p, fs::exists(p));
    };
    fs::path hecha;
    {
        base::TempDir a("dravenel_123_", true);
        hecha = a.path();
        EXPECT_TRUE(a.path().filename().string().starts_with("dravenel_123_")) << a.path();
        // Six characters follow the prefix, and they are what keeps two folders with the same
        // prefix apart.
        EXPECT_EQ(a.path().filename().string().size(), std::string("dravenel_123_").size() + 6);
        struct stat st;
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        base::TempDir b("dravenel_123_", true);
        EXPECT_NE(a.path(), b.path());
    }
    base::own_name_watcher() = nullptr;
    // ASSERT, not EXPECT: the lines below index both entries and would read out of bounds with
    // fewer.
    ASSERT_EQ(dichos.size(), 2u);
    EXPECT_EQ(dichos[0], std::make_pair(hecha, false));
    EXPECT_FALSE(dichos[1].second);
    EXPECT_FALSE(fs::exists(hecha));
    // Without announce nothing is told.
    std::vector<fs::path> otros;
    base::own_name_watcher() = [&](const fs::path& p, base::OwnName) { otros.push_back(p); };
    { base::TempDir c("dravenel_"); }
    base::own_name_watcher() = nullptr;
    EXPECT_TRUE(otros.empty());
}

TEST(Files, FreeSpaceAndWritable) {
    base::TempDir td("bv_files_");
    int64_t here = base::free_space(td.path());
    EXPECT_GT(here, 0);
    // A path that does not exist yet is measured on its nearest existing parent.
    int64_t deeper = base::free_space(td.path() / "no" / "existe" / "aun.wav");
    EXPECT_GT(deeper, 0);
    EXPECT_TRUE(base::is_writable_dir(td.path()));
    EXPECT_FALSE(base::is_writable_dir(td.path() / "falta"));
    base::write_file(td.path() / "f", "x");
    // An existing path is not enough; a regular file is not a folder to write into.
    EXPECT_FALSE(base::is_writable_dir(td.path() / "f"));
    EXPECT_EQ(fs::directory_iterator(td.path()) == fs::directory_iterator(), false);
    size_t n = 0;
    // The only entry should be the file "f" written above, so any trial file left by
    // is_writable_dir would raise the count.
    for (auto it = fs::directory_iterator(td.path()); it != fs::directory_iterator(); ++it) ++n;
    EXPECT_EQ(n, 1u);  // the probe left nothing behind
    // Root is normally not held back by permission bits, so the check would fail for it.
    if (::geteuid() != 0) {
        fs::create_directory(td.path() / "ro");
        // The folder needs no permissions restored for cleanup: removing an empty folder takes
        // write permission on its parent, not on itself.
        fs::permissions(td.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(base::is_writable_dir(td.path() / "ro"));
    }
}

}  // namespace
