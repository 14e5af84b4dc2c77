/*
 * Exercises the disk cache of preprocessed images, from the key text to the folder clean-up. A key
 * is the SHA-256 of a JSON text about the source file, the optional correction file and the
 * settings; its first two characters name a folder and the rest an entry folder inside it. An
 * entry holds processed.npy and metadata.json, and a read accepts it only when key, source
 * identities, shape and file layout agree with what the caller expects. Most tests write an entry
 * into a temporary folder, damage or age it, then compare what validation, loading and listing
 * report. Fault hooks stand in for failing disk operations, and the free-space hook stays in force
 * until it is replaced.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "morvane_capture/errors.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/hashing.h"
#include "morvane_capture/support/npy.h"
#include "support/ample_free_space.h"
#include "support/image_fixtures.h"
#include "support/strip_cache_fixtures.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using namespace morvane_capture::testing;
namespace fs = std::filesystem;

namespace {
// 64 characters, the length of a SHA-256 in hex: "ab" becomes the outer folder and the 62 others
// the entry folder. Both keys start with "ab", so a lookup that went by the outer folder alone
// would confuse them.
const std::string KEY = "ab" + std::string(62, 'c');
const std::string OTHER_KEY = "ab" + std::string(62, 'd');

// Looks at the link itself, so a link whose target is gone still counts as existing, where
// fs::exists would say false. The error code overload keeps a missing path from throwing; the
// status then reads as not found.
bool exists_nofollow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}
}  // namespace

// Pins the key text byte for byte and its digest. Any change in member order, spacing or number
// format gives every image a new key, so existing entries would no longer be found. Gamma is
// written as a hexadecimal float, which states the exact double: 2.2 becomes 0x1.199999999999ap+1,
// with no decimal rounding.
TEST(CacheKey, KnownVectors) {
    detail::PathSignature source{"/data/rock/IMG_0001.CR2", 25000000, 1700000000123456789};
    const std::string text = detail::cache_key_text(source, std::nullopt, 2048, 2.2);
    EXPECT_EQ(text,
              "{\"correction\":null,\"gamma\":\"0x1.199999999999ap+1\",\"resolution\":2048,\"source\":{\"modified_ns\":"
              "1700000000123456789,\"path\":\"/data/rock/IMG_0001.CR2\",\"size\":25000000},\"version\":2}");
    EXPECT_EQ(support::sha256_hex(text), "2baa459ba86bcbf37c329e30556a177c5490d0b2b51550f12269377221918122");

    detail::PathSignature flat{"/data/rock/flat_calibration/FLAT_0001.CR2", 24000000, 1700000000000000000};
    detail::PathSignature unicode{"/data/rock/\xC3\x9Cn\xC3\xAF" "code \"q\".tif", 25000000, 1700000000123456789};
    const std::string text2 = detail::cache_key_text(unicode, flat, 2048, 2.2);
    EXPECT_NE(text2.find("\"path\":\"/data/rock/\\u00dcn\\u00efcode \\\"q\\\".tif\""), std::string::npos) << text2;
    EXPECT_EQ(support::sha256_hex(text2), "26ae46cece714c39af9fe03ef6891dabf4733eaae00e75df8fcc88c4250b219d");

    // Names are bytes: undecodable ones and controls are escaped, the text stays ASCII.
    detail::PathSignature odd{"/d/\xff\x7f\t\xF0\x9F\x98\x80.tif", 1, 2};
    EXPECT_NE(detail::cache_key_text(odd, std::nullopt, 0, 1.0).find("\"path\":\"/d/\\udcff\\u007f\\t\\ud83d\\ude00.tif\""),
              std::string::npos)
        << detail::cache_key_text(odd, std::nullopt, 0, 1.0);

    // All 13 hex digits after the point are written even when they are zero, so a shortened form
    // such as 0x1p+0 would fail here.
    EXPECT_NE(detail::cache_key_text(source, std::nullopt, 0, 1.0).find("\"gamma\":\"0x1.0000000000000p+0\""),
              std::string::npos);
    EXPECT_EQ(detail::cache_key_text(source, std::nullopt, 0, 2), detail::cache_key_text(source, std::nullopt, 0, 2.0));
    EXPECT_NE(detail::cache_key_text(source, std::nullopt, 0, 2).find("0x1.0000000000000p+1"), std::string::npos);
}

// The path is resolved before it enters the key, so reaching a.png through the linked folder gives
// the same key. Adding a flat file, changing the resolution or touching the file gives another
// one, and a missing source throws instead of yielding a key.
TEST(CacheKey, FollowsTheFilesIdentity) {
    TempDir dir;
    write_capture_png(dir / "a.png", 4, 6, 1);
    write_capture_png(dir / "flat.png", 4, 6, 2);
    fs::create_directory_symlink(dir.path(), dir / "link");
    set_mtime_ns(dir / "a.png", 1600000000000000000);
    const std::string key = detail::cache_key(dir / "a.png", std::nullopt, 0, 2.2);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key, detail::cache_key(dir / "link" / "a.png", std::nullopt, 0, 2.2));
    EXPECT_NE(key, detail::cache_key(dir / "a.png", dir / "flat.png", 0, 2.2));
    EXPECT_NE(key, detail::cache_key(dir / "a.png", std::nullopt, 1024, 2.2));
    // One nanosecond must be enough to change the key. Near 1.6e18 neighbouring doubles lie 256
    // apart, so a time that passed through a double would lose this step.
    set_mtime_ns(dir / "a.png", 1600000000000000001);
    EXPECT_NE(key, detail::cache_key(dir / "a.png", std::nullopt, 0, 2.2));
    EXPECT_THROW(detail::cache_key(dir / "missing.png", std::nullopt, 0, 2.2), fs::filesystem_error);
}

TEST(NpyFormat, HeaderBytesAsNumpyWritesThem) {
    const int64_t big[] = {4000, 6000, 3};
    // The dict for this shape takes 68 characters. With 10 bytes before it, 49 spaces and the
    // closing newline that makes 128, a multiple of 64; the length field counts what follows it,
    // 128 - 10 = 118, or 0x76 in little-endian order.
    const std::string h = support::npy_header("<f4", big);
    ASSERT_EQ(h.size(), 128u);
    // The explicit length 10 matters: the prefix contains zero bytes, and a string built from the
    // bare literal would stop at the first one.
    EXPECT_EQ(h.substr(0, 10), std::string("\x93NUMPY\x01\x00\x76\x00", 10));  // HL = 118
    EXPECT_EQ(h.substr(10), "{'descr': '<f4', 'fortran_order': False, 'shape': (4000, 6000, 3), }" +
                                std::string(49, ' ') + "\n");
    const int64_t small[] = {7, 5, 3};
    const std::string s = support::npy_header("<f4", small);
    EXPECT_EQ(s.size() % 64, 0u);
    // The dict is 62 characters here, so padding starts at byte 10 + 62 = 72 and runs up to the
    // final newline. That leaves size - 73 spaces.
    EXPECT_EQ(s.substr(10, 62), "{'descr': '<f4', 'fortran_order': False, 'shape': (7, 5, 3), }");
    EXPECT_EQ(s.substr(72, s.size() - 73), std::string(s.size() - 73, ' '));
    EXPECT_EQ(s.back(), '\n');
    const int64_t words[] = {2, 3, 1};
    EXPECT_NE(support::npy_header("<u4", words).find("'descr': '<u4'"), std::string::npos);
}

TEST(NpyFormat, ReaderAcceptsOnlyWhatItUnderstands) {
    const int64_t shape[] = {2, 3, 3};
    // Shape 2 x 3 x 3 of 4-byte floats needs exactly 72 data bytes, so cutting one byte below must
    // make the parse fail.
    const std::string good = support::npy_header("<f4", shape) + std::string(72, '\0');
    auto h = support::parse_npy(good);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->shape, (std::vector<int64_t>{2, 3, 3}));
    EXPECT_EQ(h->data_offset % 64, 0u);
    EXPECT_FALSE(support::parse_npy(good.substr(0, good.size() - 1)));  // one byte short
    EXPECT_FALSE(support::parse_npy(""));
    // Wraps a dict in a version 1.0 file: magic, two-byte little-endian length, dict, newline,
    // then 200 data bytes. That is more than the 72 that (2, 3, 3) needs, and the header is not
    // padded to 64, yet the parser accepts such input. The stricter rules on exact size and offset
    // are applied when a cache entry is checked, as the EntryValidity table shows.
    auto with_dict = [&](const std::string& dict) {
        std::string bytes = std::string("\x93NUMPY\x01\x00", 8);
        std::string body = dict + "\n";
        bytes.push_back(static_cast<char>(body.size() & 0xff));
        bytes.push_back(static_cast<char>(body.size() >> 8));
        return support::parse_npy(bytes + body + std::string(200, '\0'));
    };
    // Key order and quote style do not matter, as in a Python literal. A missing key, an unknown
    // key, 0 in place of False and a structured descr are all refused.
    EXPECT_TRUE(with_dict("{'shape': (2, 3, 3), \"descr\": '<f4', 'fortran_order': False}"));
    EXPECT_FALSE(with_dict("{'descr': '<f4', 'fortran_order': False}"));
    EXPECT_FALSE(with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3, 3), 'x': 1}"));
    // In Python "(2)" is just the number 2, while "(2,)" is a tuple with one element, so only the
    // second is a shape.
    EXPECT_FALSE(with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (2)}"));
    EXPECT_TRUE(with_dict("{'descr': '<f4', 'fortran_order': False, 'shape': (2,)}"));
    EXPECT_FALSE(with_dict("{'descr': '<f4', 'fortran_order': 0, 'shape': (2, 3, 3)}"));
    EXPECT_FALSE(with_dict("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (2,)}"));
}

TEST(CacheEntry, MetadataTextIsExact) {
    // The text has its keys in sorted order, two-space indents and a final newline. A missing
    // correction file is written as null, not left out.
    EXPECT_EQ(detail::metadata_text(KEY, TEST_SOURCES, {1536, 2048, 3}),
              "{\n  \"cache_key\": \"" + KEY +
                  "\",\n  \"correction_file\": null,\n  \"dtype\": \"float32\",\n  \"shape\": [\n    1536,\n    2048,\n"
                  "    3\n  ],\n  \"source_file\": {\n    \"ctime_ns\": 1700000000123456789,\n    \"device\": 2049,\n"
                  "    \"inode\": 123456\n  },\n  \"version\": 2\n}\n");
    // Device and inode numbers keep all 64 bits (as the signed integers of the same bits).
    const detail::EntrySources both{{1, 2, -3}, detail::FileIdentity{UINT64_MAX, 5, 6}};
    const std::string text = detail::metadata_text(KEY, both, {1, 1, 3});
    EXPECT_NE(text.find("\"correction_file\": {\n    \"ctime_ns\": 6,\n    \"device\": -1,\n    \"inode\": 5\n  },"),
              std::string::npos)
        << text;
    TempDir dir;
    detail::write_cached_image(dir.path(), KEY, both, float_image(1, 1, 1));
    EXPECT_TRUE(detail::valid_cache_entry(dir.path(), KEY, both, {1, 1, 3}));
    // Key and shape are right here, but the entry was recorded for other files, so it must not be
    // used.
    EXPECT_FALSE(detail::valid_cache_entry(dir.path(), KEY, TEST_SOURCES, {1, 1, 3}));
}

TEST(CacheEntry, WriteAndReadBackBitEqual) {
    TempDir dir;
    const fs::path cache = dir / ".morvane-cache" / "processed-v2";
    cv::Mat image = float_image(37, 29, 4);
    // Neither the cache folder nor its parent exists yet, so the write has to create the whole
    // chain of folders.
    detail::write_cached_image(cache, KEY, TEST_SOURCES, image);
    const fs::path entry = cache / "ab" / std::string(62, 'c');
    EXPECT_EQ(detail::cache_entry(cache, KEY), entry);
    std::vector<std::string> names;
    for (auto& item : fs::directory_iterator(entry)) names.push_back(item.path().filename());
    // A directory iterator promises no order, so the names are sorted before the comparison.
    // Exactly two names also shows that no temporary file stays behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"metadata.json", "processed.npy"}));
    EXPECT_EQ(read_file(entry / "metadata.json"), detail::metadata_text(KEY, TEST_SOURCES, {37, 29, 3}));
    const std::string npy = read_file(entry / "processed.npy");
    const int64_t shape[] = {37, 29, 3};
    const std::string header = support::npy_header("<f4", shape);
    // Each pixel takes 12 bytes, three channels of 4, so the data is 37 * 29 * 12 = 12876 bytes
    // and nothing may follow it.
    EXPECT_EQ(npy.size(), header.size() + 37u * 29 * 12);
    EXPECT_EQ(npy.substr(0, header.size()), header);
    EXPECT_EQ(std::memcmp(npy.data() + header.size(), image.data, 37 * 29 * 12), 0);

    EXPECT_TRUE(detail::valid_cache_entry(cache, KEY, TEST_SOURCES, {37, 29, 3}));
    // Strip 0 of height 100 is cut to the 37 rows that exist.
    auto whole = detail::load_cached_strip(cache, KEY, TEST_SOURCES, {37, 29, 3}, 0, 100, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(same_bytes(whole->pixels, image));
    EXPECT_TRUE(whole->owner);
    // The box is left, top, right, bottom, and strips are counted inside it. Strip 1 of height 8
    // starts at row 5 + 1 * 8 = 13 and ends before 21, across columns 3 to 19.
    auto strip = detail::load_cached_strip(cache, KEY, TEST_SOURCES, {37, 29, 3}, 1, 8, CropBox{3, 5, 20, 30});
    ASSERT_TRUE(strip);
    EXPECT_TRUE(same_bytes(strip->pixels, image(cv::Range(13, 21), cv::Range(3, 20))));
    // Strip 9 of height 8 would start at row 72 of 37. That is a hit with no rows and the full
    // width, which a caller can tell from a miss, where no strip is returned.
    auto past = detail::load_cached_strip(cache, KEY, TEST_SOURCES, {37, 29, 3}, 9, 8, std::nullopt);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->pixels.rows, 0);
    EXPECT_EQ(past->pixels.cols, 29);
    EXPECT_FALSE(detail::load_cached_strip(cache, OTHER_KEY, TEST_SOURCES, {37, 29, 3}, 0, 8, std::nullopt));
    EXPECT_FALSE(detail::valid_cache_entry(cache, OTHER_KEY, TEST_SOURCES, {37, 29, 3}));
}

TEST(CacheEntry, ReadRefreshesTheLastUseMark) {
    TempDir dir;
    detail::write_cached_image(dir.path(), KEY, TEST_SOURCES, float_image(4, 4, 1));
    const fs::path entry = detail::cache_entry(dir.path(), KEY);
    // The two files get different old times, so the listed value shows which one counts: it is the
    // time of processed.npy, not that of the metadata.
    set_mtime_ns(entry / "metadata.json", 1000000000);
    set_mtime_ns(entry / "processed.npy", 2000000000);
    auto listed = detail::cache_entries(dir.path());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].second, 2000000000);
    // Past the end still marks.
    ASSERT_TRUE(detail::load_cached_strip(dir.path(), KEY, TEST_SOURCES, {4, 4, 3}, 5, 4, std::nullopt));
    // The cast to int64_t makes the product 64-bit; 1.6e18 fits there but would overflow an int.
    // The bound lies far above the old 2000000000, so only a mark renewed by the read can pass it.
    EXPECT_GT(detail::cache_entries(dir.path())[0].second, int64_t{1600000000} * 1000000000);
}

TEST(CacheEntry, CropOutsideTheImageFails) {
    cv::Mat image = float_image(30, 40, 1);
    EXPECT_EQ(detail::crop_region(image, CropBox{0, 0, 40, 30}).size(), image.size());
    // Right and bottom are exclusive, so {0, 0, 40, 30} covers the whole 40x30 image and passes.
    // The refused boxes have a negative left edge, a right edge one column too far, no width and
    // no height.
    for (CropBox box : {CropBox{-1, 0, 40, 30}, CropBox{0, 0, 41, 30}, CropBox{5, 0, 5, 30}, CropBox{0, 7, 40, 7}}) {
        try {
            detail::crop_region(image, box);
            FAIL();
        } catch (const DatasetError& e) {
            EXPECT_EQ(std::string(e.what()), "Capture mask crop (" + std::to_string(box[0]) + ", " + std::to_string(box[1]) +
                                                 ", " + std::to_string(box[2]) + ", " + std::to_string(box[3]) +
                                                 ") is outside the processed image size 40x30");
        }
    }
    TempDir dir;
    detail::write_cached_image(dir.path(), KEY, TEST_SOURCES, image);
    // The entry itself is valid here, so a bad crop is reported as an error and not as a cache
    // miss, which would look like a reason to rebuild.
    EXPECT_THROW(detail::load_cached_strip(dir.path(), KEY, TEST_SOURCES, {30, 40, 3}, 0, 8, CropBox{0, 0, 41, 30}),
                 DatasetError);
}

// One row of the table: apply changes a freshly written, valid entry folder in place, and valid
// says whether the result may still be used. The name becomes part of the test name, so it must be
// unique and made of letters, digits and underscores.
struct Corruption {
    const char* name;
    std::function<void(const fs::path& entry)> apply;
    bool valid;
};

// Builds a file whose data length matches its header; item is the byte size of one element, so
// "<f8" with {6, 5, 3} needs 8 and gets 720 bytes. The reader then has to refuse it for its type
// or shape, not because data is missing.
std::string npy_with(const std::string& descr, std::vector<int64_t> shape, size_t item = 4) {
    size_t n = item;
    for (auto d : shape) n *= static_cast<size_t>(d);
    return support::npy_header(descr, shape) + std::string(n, '\x01');
}

class EntryValidity : public ::testing::TestWithParam<Corruption> {};

// Validation and loading must give the same verdict on each row, and neither may throw. A damaged
// entry is an ordinary miss that the caller can rebuild.
TEST_P(EntryValidity, NeverThrowsAndNeverUsesABadEntry) {
    TempDir dir;
    detail::write_cached_image(dir.path(), KEY, TEST_SOURCES, float_image(6, 5, 3));
    const fs::path entry = detail::cache_entry(dir.path(), KEY);
    GetParam().apply(entry);
    bool valid = false;
    ASSERT_NO_THROW(valid = detail::valid_cache_entry(dir.path(), KEY, TEST_SOURCES, {6, 5, 3}));
    EXPECT_EQ(valid, GetParam().valid);
    std::optional<Strip> strip;
    ASSERT_NO_THROW(strip = detail::load_cached_strip(dir.path(), KEY, TEST_SOURCES, {6, 5, 3}, 0, 2, std::nullopt));
    EXPECT_EQ(strip.has_value(), GetParam().valid);
}

// Repeats in JSON the identities of TEST_SOURCES, so a row built on it fails only for the defect
// it adds. Both strings leave the object open: each row supplies the remaining members and the
// closing brace. KEY and this string must be defined before META_HEAD, which is built from them at
// start-up.
const std::string META_SOURCES =
    "\"correction_file\": null, \"source_file\": {\"ctime_ns\": 1700000000123456789, \"device\": 2049, \"inode\": 123456}, ";
const std::string META_HEAD = "{\"cache_key\": \"" + KEY + "\", " + META_SOURCES;

// An entry whose metadata records other sources than the reader's.
Corruption recorded_sources(const char* name, void (*change)(detail::EntrySources&)) {
    // The change works on a copy, so TEST_SOURCES stays intact for the other rows. Since change is
    // a plain function pointer, only lambdas without captures can be passed.
    return Corruption{name,
                      [change](const fs::path& e) {
                          detail::EntrySources other = TEST_SOURCES;
                          change(other);
                          write_file(e / "metadata.json", detail::metadata_text(KEY, other, {6, 5, 3}));
                      },
                      false};
}

// An entry whose image and metadata agree on `shape`.
Corruption consistent_shape(const char* name, std::vector<int64_t> shape) {
    // The shape is captured by value because apply runs long after this function has returned.
    // Agreement between the two files is not enough: the shape the caller asks for decides. With
    // {5, 6, 3} even the byte count, 360, equals that of {6, 5, 3}.
    return Corruption{name,
                      [shape](const fs::path& e) {
                          write_file(e / "processed.npy", npy_with("<f4", shape));
                          write_file(e / "metadata.json", detail::metadata_text(KEY, TEST_SOURCES, shape));
                      },
                      false};
}

// An image whose header is padded to 16 bytes, as old numpy versions wrote it: a valid NPY file
// whose data would be read through misaligned floats.
std::string npy_aligned_to_16(std::vector<int64_t> shape) {
    // For {6, 5, 3} the dict has 62 characters, so with the 10 bytes before it and the newline the
    // header takes 73. Seven spaces bring it to 80, a multiple of 16 but not of 64. The second
    // loop condition pads on past a total that happens to be a multiple of 64, which would spoil
    // the case.
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(shape[0]) + ", " +
                       std::to_string(shape[1]) + ", " + std::to_string(shape[2]) + "), }";
    while ((10 + dict.size() + 1) % 16 != 0 || (10 + dict.size() + 1) % 64 == 0) dict += ' ';
    dict += '\n';
    std::string bytes = std::string("\x93NUMPY\x01\x00", 8);
    bytes.push_back(static_cast<char>(dict.size() & 0xff));
    bytes.push_back(static_cast<char>(dict.size() >> 8));
    return bytes + dict + std::string(static_cast<size_t>(shape[0] * shape[1] * shape[2] * 4), '\x01');
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntryValidity,
    ::testing::Values(
        Corruption{"intact", [](const fs::path&) {}, true},
        Corruption{"version_as_float",
                   [](const fs::path& e) { write_file(e / "metadata.json", META_HEAD + "\"shape\": [6, 5, 3], \"version\": 2.0}\r\n"); },
                   true},
        // Image and metadata that agree on a shape the capture does not give.
        consistent_shape("four_channels_both", {6, 5, 4}),
        consistent_shape("one_channel_both", {6, 5, 1}),
        consistent_shape("more_rows_both", {7, 5, 3}),
        consistent_shape("fewer_columns_both", {6, 4, 3}),
        consistent_shape("sides_swapped_both", {5, 6, 3}),
        Corruption{"truncated_image",
                   [](const fs::path& e) { fs::resize_file(e / "processed.npy", fs::file_size(e / "processed.npy") - 1); },
                   false},
        Corruption{"empty_image", [](const fs::path& e) { write_file(e / "processed.npy", ""); }, false},
        // A file longer than its header says: the pixels would be read from the wrong place.
        Corruption{"kilobyte_after_the_header",
                   [](const fs::path& e) {
                       std::string s = read_file(e / "processed.npy");
                       // The header still gives the right shape, and 1024 is a multiple of 64, so
                       // neither shape nor alignment reveals the insertion. Only the rule that the
                       // file has exactly header plus data bytes does; without it the filler would
                       // be read as pixels.
                       s.insert(support::npy_header("<f4", std::vector<int64_t>{6, 5, 3}).size(), std::string(1024, '\x01'));
                       write_file(e / "processed.npy", s);
                   },
                   false},
        Corruption{"byte_after_the_data",
                   [](const fs::path& e) { write_file(e / "processed.npy", read_file(e / "processed.npy") + '\0'); },
                   false},
        Corruption{"big_endian", [](const fs::path& e) { write_file(e / "processed.npy", npy_with(">f4", {6, 5, 3})); }, false},
        Corruption{"float64", [](const fs::path& e) { write_file(e / "processed.npy", npy_with("<f8", {6, 5, 3}, 8)); }, false},
        Corruption{"objects", [](const fs::path& e) { write_file(e / "processed.npy", npy_with("|O", {6, 5, 3}, 8)); }, false},
        Corruption{"four_dims", [](const fs::path& e) { write_file(e / "processed.npy", npy_with("<f4", {6, 5, 3, 1})); }, false},
        Corruption{"shape_differs", [](const fs::path& e) { write_file(e / "processed.npy", npy_with("<f4", {6, 5, 4})); }, false},
        Corruption{"fortran_order",
                   [](const fs::path& e) {
                       std::string s = read_file(e / "processed.npy");
                       // "True " keeps the five characters of "False", so the length field and the
                       // data offset stay right and only the storage order differs.
                       s.replace(s.find("False"), 5, "True ");
                       write_file(e / "processed.npy", s);
                   },
                   false},
        Corruption{"metadata_array", [](const fs::path& e) { write_file(e / "metadata.json", "[1, 2]\n"); }, false},
        Corruption{"written_without_source_identities",
                   [](const fs::path& e) {
                       write_file(e / "metadata.json",
                                  "{\"cache_key\": \"" + KEY + "\", \"shape\": [6, 5, 3], \"version\": 2}");
                   },
                   false},
        recorded_sources("other_inode", [](detail::EntrySources& s) { s.source.inode += 1; }),
        recorded_sources("other_device", [](detail::EntrySources& s) { s.source.device += 1; }),
        recorded_sources("other_ctime", [](detail::EntrySources& s) { s.source.ctime_ns += 1; }),
        recorded_sources("correction_where_there_is_none", [](detail::EntrySources& s) { s.correction = s.source; }),
        Corruption{"identity_as_text",
                   [](const fs::path& e) {
                       std::string m = read_file(e / "metadata.json");
                       // The newline in the search text selects the inode, which ends its line.
                       // The digits 123456 also occur inside ctime_ns, but there 789 follows. Only
                       // six characters are replaced, so the newline stays.
                       m.replace(m.find("123456\n"), 6, "\"123456\"");
                       write_file(e / "metadata.json", m);
                   },
                   false},
        Corruption{"data_offset_not_a_multiple_of_64",
                   [](const fs::path& e) { write_file(e / "processed.npy", npy_aligned_to_16({6, 5, 3})); }, false},
        Corruption{"version_1",
                   [](const fs::path& e) { write_file(e / "metadata.json", META_HEAD + "\"shape\": [6, 5, 3], \"version\": 1}"); },
                   false},
        Corruption{"version_absent",
                   [](const fs::path& e) { write_file(e / "metadata.json", META_HEAD + "\"shape\": [6, 5, 3]}"); }, false},
        Corruption{"shape_absent",
                   [](const fs::path& e) { write_file(e / "metadata.json", META_HEAD + "\"version\": 2}"); }, false},
        Corruption{"shape_not_array",
                   [](const fs::path& e) { write_file(e / "metadata.json", META_HEAD + "\"shape\": 6, \"version\": 2}"); }, false},
        Corruption{"other_key",
                   [](const fs::path& e) { write_file(e / "metadata.json", detail::metadata_text(OTHER_KEY, TEST_SOURCES, {6, 5, 3})); }, false},
        Corruption{"not_utf8",
                   [](const fs::path& e) {
                       // No row needs dtype to be present, so the lone 0xff byte is the only thing
                       // wrong with this text.
                       write_file(e / "metadata.json", META_HEAD + "\"dtype\": \"\xff\", \"shape\": [6, 5, 3], \"version\": 2}");
                   },
                   false},
        Corruption{"not_json", [](const fs::path& e) { write_file(e / "metadata.json", "{\"cache_key\": "); }, false},
        Corruption{"metadata_missing", [](const fs::path& e) { fs::remove(e / "metadata.json"); }, false},
        Corruption{"image_is_a_folder",
                   [](const fs::path& e) {
                       fs::remove(e / "processed.npy");
                       fs::create_directory(e / "processed.npy");
                   },
                   false},
        Corruption{"image_is_a_link",
                   [](const fs::path& e) {
                       // The link leads to the complete, unchanged image, so the entry is refused
                       // for being a link and not for its contents. The rename comes first to free
                       // the name for the link.
                       fs::rename(e / "processed.npy", e.parent_path() / "elsewhere.npy");
                       fs::create_symlink(e.parent_path() / "elsewhere.npy", e / "processed.npy");
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// The image is renamed into place before the metadata, so an interrupted write can leave an image
// without metadata but no metadata without its image. Such a half entry reads as a miss, and the
// next listing deletes it.
TEST(CacheEntry, FailedSecondRenameLeavesAMissThatTheListingClears) {
    TempDir dir;
    const fs::path cache = dir / "cache";
    const fs::path entry = detail::cache_entry(cache, KEY);
    cv::Mat image = float_image(8, 8, 2);
    {
        // The fault hits only names that start with "metadata.", so the rename of the image goes
        // through. The inner block ends the hook before the clean-up and the second write, which
        // need working renames.
        support::ScopedFsFaultHook hook([](support::FsOp op, const fs::path& p) {
            if (op == support::FsOp::rename && p.filename().string().rfind("metadata.", 0) == 0)
                throw std::system_error(EIO, std::generic_category(), "injected");
        });
        try {
            detail::write_cached_image(cache, KEY, TEST_SOURCES, image);
            FAIL();
        } catch (const DatasetError& e) {
            // The message carries the system's text for EIO and not the "injected" text of the
            // thrown error; that error stays reachable as the nested cause.
            EXPECT_EQ(std::string(e.what()), "Could not write the strip cache under " + cache.string() + ": " +
                                                 std::error_code(EIO, std::generic_category()).message());
            EXPECT_TRUE(nested_cause(e));
        }
    }
    std::vector<std::string> names;
    for (auto& item : fs::directory_iterator(entry)) names.push_back(item.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"processed.npy"});  // temporaries removed
    EXPECT_FALSE(detail::load_cached_strip(cache, KEY, TEST_SOURCES, {8, 8, 3}, 0, 8, std::nullopt));
    // The listing has a side effect here: it removes the incomplete entry folder while finding
    // nothing to report, which the next check confirms.
    EXPECT_TRUE(detail::cache_entries(cache).empty());
    EXPECT_FALSE(fs::exists(entry));
    detail::write_cached_image(cache, KEY, TEST_SOURCES, image);
    EXPECT_TRUE(detail::valid_cache_entry(cache, KEY, TEST_SOURCES, {8, 8, 3}));
}

TEST(CacheEntry, AnEntryFolderThatCannotBeMadeIsARefusalOfTheCache) {
    TempDir dir;
    const fs::path cache = dir / "cache";
    // Fails the first step of a write. The system error must arrive as a DatasetError that names
    // the cache folder, in the same form as a later failure, so callers need to handle only one
    // type.
    support::ScopedFsFaultHook hook([](support::FsOp op, const fs::path&) {
        if (op == support::FsOp::create_directories) throw std::system_error(EACCES, std::generic_category(), "injected");
    });
    try {
        detail::write_cached_image(cache, KEY, TEST_SOURCES, float_image(8, 8, 2));
        FAIL();
    } catch (const DatasetError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not write the strip cache under " + cache.string() + ": " +
                                             std::error_code(EACCES, std::generic_category()).message());
        EXPECT_TRUE(nested_cause(e));
    }
}

TEST(CacheEntry, FailedImageWriteLeavesNothing) {
    TempDir dir;
    const fs::path entry = detail::cache_entry(dir.path(), KEY);
    // Every write fails as if the disk were full. The entry folder has already been made and may
    // stay, but it must be empty: no temporary and no partial image.
    support::ScopedFsFaultHook hook([](support::FsOp op, const fs::path&) {
        if (op == support::FsOp::write) throw std::system_error(ENOSPC, std::generic_category(), "injected");
    });
    EXPECT_THROW(detail::write_cached_image(dir.path(), KEY, TEST_SOURCES, float_image(8, 8, 2)), DatasetError);
    EXPECT_TRUE(fs::is_empty(entry));
}

TEST(CacheEntry, FreeSpaceFigureOfTheImage) {
    TempDir dir;
    support::set_free_space_hook([](const fs::path&) { return uint64_t{0}; });
    try {
        // The pixels take 1536 * 2048 * 12 = 37748736 bytes, about 0.035 GiB, which the message
        // rounds to 0.0. No system call has failed here, so the error has no nested cause.
        detail::write_cached_image(dir.path(), KEY, TEST_SOURCES, cv::Mat(1536, 2048, CV_32FC3, cv::Scalar(0)));
        FAIL();
    } catch (const DatasetError& e) {
        EXPECT_STREQ(e.what(),
                     "Free disk space changed while preparing the processing cache. About 0.0 GiB is still needed; free "
                     "space and retry.");
        EXPECT_FALSE(nested_cause(e));
    }
    // This hook is not tied to a scope, so it is cleared by hand; otherwise later tests in the
    // same process would also see a full disk.
    support::set_free_space_hook({});
    EXPECT_TRUE(fs::is_empty(detail::cache_entry(dir.path(), KEY)));
}

// Listing also tidies up: entry folders with only an image or only temporaries are deleted, while
// stray files are not reported as entries. A cache folder that does not exist gives an empty list,
// not an error.
TEST(CacheListing, RemovesIncompleteEntriesAndSkipsOthers) {
    TempDir dir;
    const fs::path cache = dir / "cache";
    detail::write_cached_image(cache, KEY, TEST_SOURCES, float_image(4, 4, 1));
    const fs::path only_image = cache / "ab" / std::string(62, 'e');
    fs::create_directories(only_image);
    write_file(only_image / "processed.npy", "x");
    const fs::path only_temporaries = cache / "0f" / std::string(62, 'e');
    fs::create_directories(only_temporaries);
    write_file(only_temporaries / "processed.1-abc.tmp", "x");
    fs::create_directories(cache / "ee");  // empty two-digit folder stays
    write_file(cache / "stray.txt", "x");
    write_file(cache / "ab" / "stray.txt", "x");
    auto listed = detail::cache_entries(cache);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, detail::cache_entry(cache, KEY));
    EXPECT_FALSE(fs::exists(only_image));
    EXPECT_FALSE(fs::exists(only_temporaries));
    EXPECT_TRUE(fs::exists(cache / "ee"));
    EXPECT_TRUE(detail::cache_entries(dir / "missing").empty());
}

TEST(CacheListing, NeverFollowsALinkOutOfTheCache) {
    TempDir dir;
    const fs::path cache = dir / ".morvane-cache" / "processed-v2";
    const fs::path victim = dir / "victim";
    // "sub" plus 59 letters makes 62 characters, the length of an entry folder name. Seen through
    // the link "cd" this folder would therefore pass for a cache entry and be cleared away if
    // links were followed.
    fs::create_directories(victim / ("sub" + std::string(59, 'x')));
    fs::create_directories(victim / "inner");
    write_file(victim / "inner" / "keep.txt", "precious");
    fs::create_directories(cache);
    fs::create_directory_symlink(victim, cache / "cd");                 // linked two-digit folder
    fs::create_directories(cache / "ef");
    fs::create_directory_symlink(victim, cache / "ef" / std::string(62, 'f'));  // linked entry folder
    fs::create_directory_symlink(victim, dir / ".morvane-cache" / "processed-v1");  // linked old version
    EXPECT_TRUE(detail::cache_entries(cache).empty());
    detail::remove_obsolete_cache_versions(cache);
    support::set_free_space_hook([](const fs::path&) { return uint64_t{0}; });
    // With no free space reported, this call would have to delete entries to gain room. It may not
    // count or delete what lies behind the links, so it can only fail.
    EXPECT_THROW(detail::ensure_cache_free_space(cache, 1, {}), DatasetError);
    use_ample_free_space();
    // A writer alone never writes through a link.
    EXPECT_THROW(detail::write_cached_image(cache, "cdinner", TEST_SOURCES, float_image(2, 2, 1)), DatasetError);
    EXPECT_THROW(detail::write_cached_image(cache, "cdnew", TEST_SOURCES, float_image(2, 2, 1)), DatasetError);
    const auto victim_before = tree_listing(victim);
    // Rebuilding keys whose entry folder, or whose two-digit folder, is a link removes the links
    // themselves, so the entries can be written.
    detail::prepare_cache_space(cache, "ef" + std::string(62, 'f'), 0);
    detail::prepare_cache_space(cache, "cdsub" + std::string(59, 'x'), 0);
    EXPECT_FALSE(exists_nofollow(cache / "ef" / std::string(62, 'f')));
    EXPECT_FALSE(exists_nofollow(cache / "cd"));
    EXPECT_EQ(tree_listing(victim), victim_before);
    // With the link "cd" gone, the write makes a real folder of that name inside the cache, and
    // the folder the link pointed to keeps its contents.
    detail::write_cached_image(cache, "cdsub" + std::string(59, 'x'), TEST_SOURCES, float_image(2, 2, 1));
    EXPECT_TRUE(detail::valid_cache_entry(cache, "cdsub" + std::string(59, 'x'), TEST_SOURCES, {2, 2, 3}));
    EXPECT_EQ(tree_listing(victim), victim_before);
    EXPECT_TRUE(exists_nofollow(dir / ".morvane-cache" / "processed-v1"));
}

TEST(CacheVersions, OtherVersionFoldersGo) {
    TempDir dir;
    const fs::path root = dir / ".morvane-cache";
    // Only "processed-v" followed by digits counts as a version folder. "processed-v02" goes
    // although its number is 2, because the name differs from the current one; "vold" and the bare
    // "v" have no number and stay. processed-v3 below has a matching name but is a file, so it
    // stays too.
    for (const char* name : {"processed-v2", "processed-v1", "processed-v10", "processed-v02", "processed-vold", "processed-v"})
        fs::create_directories(root / name / "x");
    write_file(root / "processed-v3", "file");
    detail::remove_obsolete_cache_versions(root / "processed-v2");
    EXPECT_TRUE(fs::exists(root / "processed-v2" / "x"));
    EXPECT_FALSE(fs::exists(root / "processed-v1"));
    EXPECT_FALSE(fs::exists(root / "processed-v10"));
    EXPECT_FALSE(fs::exists(root / "processed-v02"));
    EXPECT_TRUE(fs::exists(root / "processed-vold"));
    EXPECT_TRUE(fs::exists(root / "processed-v"));
    EXPECT_TRUE(fs::exists(root / "processed-v3"));

    // The parent folder here is not named .morvane-cache, so nothing beside the given path may be
    // deleted, however well its name fits.
    fs::create_directories(dir / "other" / "processed-v1");
    detail::remove_obsolete_cache_versions(dir / "other" / "processed-v2");
    detail::remove_obsolete_cache_versions(root / "processed-v3");
    EXPECT_TRUE(fs::exists(dir / "other" / "processed-v1"));
    EXPECT_TRUE(fs::exists(root / "processed-vold"));
}

// Of another version's folder only its entries go: their own files, then the folders that
// leaves empty. Anything else in it stays, and with it the folders that hold it.
TEST(CacheVersions, OnlyTheEntriesOfOtherVersionsGo) {
    TempDir dir;
    auto put = [](const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        write_file(file, bytes);
    };
    const fs::path root = dir / ".morvane-cache";
    const fs::path old = root / "processed-v1";
    const std::string name(62, 'c');
    for (const char* bucket : {"ab", "cd"}) {
        put(old / bucket / name / "processed.npy", "x");
        put(old / bucket / name / "metadata.json", "{}");
        put(old / bucket / name / "processed.1-abc.tmp", "x");
    }
    // This photo sits among the files of an entry. The three cache files beside it go, but its
    // folder and "cd" above it must stay, while "ab" holds nothing else and disappears, as does
    // the empty "ef".
    put(old / "cd" / name / "holiday.jpg", "photo");
    put(old / "notes.txt", "mine");
    put(old / "photos" / "2024" / "img1.txt", "photo");
    fs::create_directories(old / "ef");
    fs::create_directories(root / "processed-v2");
    detail::remove_obsolete_cache_versions(root / "processed-v2");
    EXPECT_EQ(sorted_names(old), (std::vector<std::string>{"cd", "notes.txt", "photos"}));
    EXPECT_EQ(sorted_names(old / "cd" / name), std::vector<std::string>{"holiday.jpg"});
    EXPECT_EQ(read_file(old / "photos" / "2024" / "img1.txt"), "photo");
    EXPECT_EQ(read_file(old / "notes.txt"), "mine");
}

// Different spellings of one folder must give one identity, or the same cache would be taken for
// several. The link is resolved, and "." and a trailing slash drop out.
TEST(CacheIdentity, ResolvesSpellings) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    fs::create_directory_symlink(dir / "a", dir / "l");
    const std::string id = detail::cache_identity(dir / "a" / "b");
    EXPECT_EQ(detail::cache_identity(dir / "l" / "b"), id);
    EXPECT_EQ(detail::cache_identity(dir / "a" / "." / "b" / ""), id);
    // Folder "x" does not exist, so a resolver that requires each component to be present would
    // fail here; "x/.." has to cancel out all the same.
    EXPECT_EQ(detail::cache_identity(dir / "a" / "x" / ".." / "b"), id);
}

TEST(CacheSize, WorkingMemoryIsThePeakPhaseOfTheCapturesRoute) {
    TempDir dir;
    write_capture_png(dir / "c.png", 40, 60, 1);           // 16-bit: 6 bytes per pixel once decoded
    write_capture_png(dir / "f.png", 40, 60, 2, CV_8U);
    write_jpeg(dir / "c.jpg", cv::Mat(40, 60, CV_8UC3, cv::Scalar(10, 20, 30)));  // 3 bytes per pixel
    write_dng(dir / "c.dng");                                // 64 x 48 camera raw
    const uint64_t source = 60 * 40, png_bytes = fs::file_size(dir / "c.png");
    // Guards a premise of the third case. Its decoding phase needs 6 * 2400 bytes plus the file,
    // more than 28800, while mapping to 30 x 20 needs 14400 + 600 * 12 = 21600. A file that
    // compressed well could turn that order round.
    ASSERT_GT(png_bytes, 6 * source);  // random samples do not compress
    struct Case {
        const char* capture;
        const char* flat;
        int64_t resolution;
        uint64_t expected;
    };
    // The estimate is the largest phase, not the sum of all phases. At full size the working image
    // takes 12 bytes per pixel beside the decoded one: 12 + 6 = 18 for 16-bit input and 12 + 3 =
    // 15 for the JPEG. For the raw file 16 * 64 * 48 = 49152 far exceeds 32 * 24 * 12 = 9216.
    for (const Case& c : {
             // The float working image beside the integer image it is mapped from.
             Case{"c.png", nullptr, 0, 18 * source},
             Case{"c.jpg", nullptr, 0, 15 * source},
             // Shrunk to 30 x 20: decoding, with the encoded file in memory, is the peak.
             Case{"c.png", nullptr, 30, 6 * source + png_bytes},
             // The flat-surface photo, decoded as 16 bits and blurred, beside the working image.
             Case{"c.png", "f.png", 0, 12 * source + 12 * source},
             // LibRaw's figure, 16 bytes per source pixel, exceeds the working image of 32 x 24.
             Case{"c.dng", nullptr, 32, 16 * 64 * 48},
         }) {
        std::optional<fs::path> flat;
        if (c.flat) flat = dir / c.flat;
        EXPECT_EQ(detail::estimated_working_bytes(dir / c.capture, flat, c.resolution), c.expected)
            << c.capture << " " << (c.flat ? c.flat : "") << " " << c.resolution;
    }
}

TEST(CacheSize, EstimateFromTheHeader) {
    TempDir dir;
    write_capture_png(dir / "c.png", 40, 60, 1);
    // The estimate is 12 bytes per output pixel plus a fixed 4096: 28800 + 4096 at full size,
    // which resolution 0 selects. A resolution of 30 limits the longer side, so 60 x 40 shrinks to
    // 30 x 20 and the pixels to 7200 bytes.
    EXPECT_EQ(detail::estimated_cache_bytes(dir / "c.png", 0), 60 * 40 * 12 + 4096);
    EXPECT_EQ(detail::estimated_cache_bytes(dir / "c.png", 30), 30 * 20 * 12 + 4096);
}
