// The sentences that tell a person why the file system refused a path.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "morvane_capture/support/file_refusal.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using morvane_capture::support::FileUse;
using morvane_capture::support::read_only_dataset_sentence;
using morvane_capture::support::refusal_sentence;

// Builds a small tree holding a file, a dangling link and a folder, then runs a table of refusals
// against it and compares whole sentences. The error codes are supplied by the table, not
// provoked, so no row needs a real permission or disk failure.
TEST(FileRefusal, SentencesNameThePlaceAndTheCauseInWords) {
    morvane_capture::testing::TempDir dir;
    // Resolves symlinks in the temporary path itself, so the expected sentences are built from the
    // real location.
    const fs::path d = fs::canonical(dir.path());
    morvane_capture::testing::write_file(d / "file", "x");
    // The target is never created, which leaves the link dangling for the EEXIST row.
    fs::create_symlink(d / "missing", d / "link");
    fs::create_directory(d / "folder");
    // The platform words ESTALE itself, so the expected text is taken from the same error category
    // rather than spelled out.
    const std::string stale = [] {
        std::string text = std::error_code(ESTALE, std::generic_category()).message();
        // Lowercased because the message follows a colon mid-sentence; the unsigned char cast
        // keeps a negative char from being undefined behaviour in tolower.
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        return text;
    }();
    const struct {
        const char* what;
        // May not exist: a write to folder/new/deeper is expected to name folder, the nearest
        // ancestor present, while a read of gone.png names gone.png.
        fs::path path;
        FileUse use;
        int error;
        // Decides between sentences for writes: EACCES under folder/new with root folder expects
        // the dataset sentence, but EACCES on folder with root d expects the plain one. EROFS with
        // root d expects the dataset sentence.
        std::optional<fs::path> root;
        std::string sentence;
    } rows[] = {
        {"Folder", d / "file" / "sub", FileUse::write, ENOTDIR, std::nullopt,
         (d / "file").native() + " is a file where a folder belongs"},
        {"Folder", d / "link", FileUse::write, EEXIST, d,
         (d / "link").native() + " is a broken link where a folder belongs"},
        {"Folder", d / "folder" / "new", FileUse::write, EACCES, d / "folder", read_only_dataset_sentence(d / "folder")},
        {"Folder", d / "folder" / "new" / "deeper", FileUse::write, EPERM, std::nullopt,
         "Folder " + (d / "folder").native() + " cannot be written: permission denied"},
        {"Output folder", d / "folder", FileUse::write, EACCES, d,
         "Output folder " + (d / "folder").native() + " cannot be written: permission denied"},
        {"Folder", d / "folder", FileUse::write, EROFS, d, read_only_dataset_sentence(d)},
        {"Folder", d / "folder", FileUse::write, EROFS, std::nullopt,
         "Folder " + (d / "folder").native() + " cannot be written: the disk is read-only"},
        {"Folder", d / "folder", FileUse::read, EACCES, d,
         "Folder " + (d / "folder").native() + " cannot be read: permission denied"},
        {"Processing input", d / "gone.png", FileUse::read, ENOENT, std::nullopt,
         "Processing input " + (d / "gone.png").native() + " cannot be read: it does not exist"},
        {"File", d / "file", FileUse::read, EIO, std::nullopt,
         "File " + (d / "file").native() + " cannot be read: the disk reported an input/output error"},
        {"File", d / "file", FileUse::read, ESTALE, std::nullopt,
         "File " + (d / "file").native() + " cannot be read: " + stale},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path.native() + " " + std::to_string(r.error));
        // A non-fatal check, so one wrong sentence does not hide the rows after it.
        EXPECT_EQ(refusal_sentence(r.what, r.path, r.use, std::error_code(r.error, std::generic_category()), r.root),
                  r.sentence);
    }
    // The set folder is never created; the wording is checked in full here because the table
    // compares it only with the function's own output.
    EXPECT_EQ(read_only_dataset_sentence(d / "set"),
              "Dataset folder " + (d / "set").native() +
                  " is read-only, and the cache and results are written inside the dataset folder, so copy the dataset "
                  "to a folder you can write");
}
