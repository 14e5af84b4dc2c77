// Capture decoding, header sizes and dataset discovery.
#include "morvane_capture/image_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <libraw/libraw.h>
#include <omp.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/support/file_refusal.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/process_limits.h"
#include "morvane_capture/support/text.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture {

namespace detail {

namespace {

std::string lower_suffix(const fs::path& path) {
    std::string s = support::path_suffix(path);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

template <size_t N>
bool suffix_in(const std::string& suffix, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), suffix) != list.end();
}

// ---------------------------------------------------------------- LibRaw

std::mutex& libraw_hook_mutex() {
    static std::mutex m;
    return m;
}
LibRawFaultHook& libraw_hook() {
    static LibRawFaultHook hook;
    return hook;
}

int injected_libraw_fault(std::string_view step) {
    std::lock_guard lock(libraw_hook_mutex());
    return libraw_hook() ? libraw_hook()(step) : 0;
}

extern "C" void libraw_data_error_silent(void*, const char*, const int) {}
extern "C" void libraw_memory_error_silent(void*, const char*, const char*) {}

std::unique_ptr<LibRaw> new_libraw() {
    // LibRaw is several hundred kilobytes: never on the stack.
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->set_dataerror_handler(libraw_data_error_silent, nullptr);
    raw->set_memerror_handler(libraw_memory_error_silent, nullptr);
    return raw;
}

int libraw_open(LibRaw& raw, const fs::path& path) {
    if (int injected = injected_libraw_fault("open_file")) return injected;
    return raw.open_file(path.c_str());
}

bool libraw_opens(const fs::path& path) {
    try {
        auto raw = new_libraw();
        return libraw_open(*raw, path) == LIBRAW_SUCCESS;
    } catch (...) {
        return false;
    }
}

struct RawAttempt {
    cv::Mat image;  // RGB
    std::string error;
    // LibRaw took the file and then failed: it is a raw file, and whatever the codec would
    // make of it (often the small preview of its first directory) is not its image.
    bool opened = false;
};

// LibRaw reports a failed allocation as a code (its own, or ENOMEM from dcraw_make_mem_image); it
// is running out of memory, not a fault of the file, so it leaves as std::bad_alloc like any other.
[[noreturn]] void raw_failure(int code) {
    if (code == LIBRAW_UNSUFFICIENT_MEMORY || code == ENOMEM) throw std::bad_alloc();
    throw std::runtime_error(libraw_strerror(code));
}

// LibRaw runs some of its loops on OpenMP, whose runtime ends the process when it cannot start
// a thread. While it lives, they run on this thread alone unless nothing could refuse a team on
// every core for every reader decoding side by side (an address-space limit, memory that is not
// overcommitted, or a limit on threads close by could): on one thread a decode takes nearly
// twice as long.
class LibRawLoops {
public:
    LibRawLoops() : previous_(omp_get_max_threads()) {
        const auto team = static_cast<uint64_t>(std::max(previous_, 1));
        const auto readers = static_cast<uint64_t>(support::resolve_thread_count(0));
        if (previous_ > 1 && !support::threads_can_start(team * readers)) {
            omp_set_num_threads(1);
            narrowed_ = true;
        }
    }
    ~LibRawLoops() {
        if (narrowed_) omp_set_num_threads(previous_);
    }
    LibRawLoops(const LibRawLoops&) = delete;
    LibRawLoops& operator=(const LibRawLoops&) = delete;

private:
    const int previous_;
    bool narrowed_ = false;
};

// Decodes a camera-raw file. An empty image with no error means LibRaw does not take the file
// (unsupported, or an input/output failure); other failures are returned as text. The
// DatasetErrors of the pixel-count policy and of the memory budget pass through.
RawAttempt decode_raw(const fs::path& path, const WorkingBytes& working_bytes) {
    RawAttempt attempt;
    const LibRawLoops loops;
    try {
        auto raw = new_libraw();
        int rc = libraw_open(*raw, path);
        if (rc == LIBRAW_FILE_UNSUPPORTED || rc == LIBRAW_IO_ERROR) return attempt;
        if (rc != LIBRAW_SUCCESS) raw_failure(rc);
        attempt.opened = true;
        const int64_t width = raw->imgdata.sizes.width, height = raw->imgdata.sizes.height;
        check_pixel_policy(path, width, height);
        require_memory(path, width, height,
                       RAW_DECODE_BYTES_PER_PIXEL * static_cast<uint64_t>(width) * static_cast<uint64_t>(height) +
                           (working_bytes ? working_bytes(width, height) : 0));
        raw->imgdata.params.use_camera_wb = 1;
        raw->imgdata.params.use_auto_wb = 0;
        raw->imgdata.params.output_bps = 16;
        rc = injected_libraw_fault("unpack");
        if (rc == 0) rc = raw->unpack();
        if (rc != LIBRAW_SUCCESS) raw_failure(rc);
        rc = injected_libraw_fault("dcraw_process");
        if (rc == 0) rc = raw->dcraw_process();
        if (rc != LIBRAW_SUCCESS) raw_failure(rc);
        if (injected_libraw_fault("image_allocation") != 0) raw->recycle();
        // dcraw_process does not pass on a failed allocation of its working image: LibRaw empties
        // itself and reports success, leaving no size to an image that had one when opened.
        if (raw->imgdata.sizes.iwidth == 0 || raw->imgdata.sizes.iheight == 0) throw std::bad_alloc();
        rc = injected_libraw_fault("dcraw_make_mem_image");
        libraw_processed_image_t* image = nullptr;
        if (rc == 0) image = raw->dcraw_make_mem_image(&rc);
        std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> owned(
            image, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
        if (rc != LIBRAW_SUCCESS) raw_failure(rc);
        if (!image || image->type != LIBRAW_IMAGE_BITMAP || image->bits != 16 || image->width == 0 ||
            image->height == 0 || (image->colors != 1 && image->colors != 3) ||
            image->data_size != size_t{image->width} * image->height * image->colors * 2)
            throw std::runtime_error("LibRaw returned an unusable image");
        cv::Mat wrapped(image->height, image->width, CV_MAKETYPE(CV_16U, image->colors), image->data);
        cv::Mat decoded = wrapped.clone();
        if (decoded.channels() == 1) {
            cv::Mat rgb;
            cv::merge(std::vector<cv::Mat>{decoded, decoded, decoded}, rgb);
            decoded = rgb;
        }
        attempt.image = decoded;
    } catch (const DatasetError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        attempt.image.release();
        attempt.error = e.what();
    } catch (const std::exception& e) {
        attempt.image.release();
        attempt.error = e.what();
    }
    return attempt;
}

}  // namespace

void set_libraw_fault_hook_for_tests(LibRawFaultHook hook) {
    std::lock_guard lock(libraw_hook_mutex());
    libraw_hook() = std::move(hook);
}

std::optional<std::pair<int64_t, int64_t>> libraw_dimensions(const fs::path& path) {
    try {
        // A size-only instance: adjust_sizes_info_only() spoils the instance for decoding.
        auto raw = new_libraw();
        if (libraw_open(*raw, path) != LIBRAW_SUCCESS) return std::nullopt;
        check_pixel_policy(path, raw->imgdata.sizes.width, raw->imgdata.sizes.height);
        if (raw->adjust_sizes_info_only() != LIBRAW_SUCCESS) return std::nullopt;
        // adjust_sizes_info_only() has already swapped the sizes for flip 5 and 6.
        int64_t w = raw->imgdata.sizes.iwidth;
        int64_t h = raw->imgdata.sizes.iheight;
        if (w <= 0 || h <= 0) {
            w = raw->imgdata.sizes.width;
            h = raw->imgdata.sizes.height;
        }
        if (w > 0 && h > 0) return std::make_pair(w, h);
        return std::nullopt;
    } catch (const DatasetError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool has_depth_preserving_suffix(const fs::path& path) { return suffix_in(lower_suffix(path), DEPTH_PRESERVING_SUFFIXES); }

namespace {

// Suffixes that name a file an image, whether or not this system can read the format.
constexpr std::array<std::string_view, 21> IMAGE_SUFFIXES = {
    ".png", ".jpg", ".jpeg", ".jpe", ".jfif", ".tif", ".tiff", ".bmp", ".dib", ".pbm", ".pgm",
    ".ppm", ".pnm", ".webp", ".gif", ".jp2", ".j2k", ".heic", ".heif", ".avif", ".jxl"};
constexpr std::array<std::string_view, 34> CAMERA_RAW_SUFFIXES = {
    ".3fr", ".ari", ".arw", ".bay", ".cap", ".cr2", ".cr3", ".crw", ".dcr", ".dcs", ".dng", ".erf",
    ".fff", ".gpr", ".iiq", ".k25", ".kdc", ".mdc", ".mef", ".mos", ".mrw", ".nef", ".nrw", ".orf",
    ".pef", ".ptx", ".raf", ".raw", ".rw2", ".rwl", ".sr2", ".srf", ".srw", ".x3f"};

bool starts_with(const uchar* data, size_t size, std::string_view prefix, size_t offset = 0) {
    return size >= offset + prefix.size() && std::memcmp(data + offset, prefix.data(), prefix.size()) == 0;
}

// Signatures of image formats the codec does not identify (it identifies sniff_encoded_format's).
bool other_image_signature(const uchar* data, size_t size) {
    using namespace std::string_view_literals;
    if (starts_with(data, size, "GIF87a") || starts_with(data, size, "GIF89a")) return true;
    if (starts_with(data, size, "\0\0\0\x0cjP  \r\n\x87\n"sv) || starts_with(data, size, "\xff\x4f\xff\x51"))
        return true;  // JPEG 2000 file, codestream
    for (std::string_view brand : {"heic"sv, "heix"sv, "mif1"sv, "avif"sv, "crx "sv})  // HEIF, AVIF, Canon CR3
        if (starts_with(data, size, "ftyp", 4) && starts_with(data, size, brand, 8)) return true;
    for (std::string_view raw : {"FUJIFILM"sv, "IIRO"sv, "IIRS"sv, "MMOR"sv, "IIU\0"sv, "FOVb"sv, "\0MRM"sv})
        if (starts_with(data, size, raw)) return true;
    return starts_with(data, size, "HEAPCCDR", 6);  // Canon CRW
}

// What the message of a failed decode adds when the pixel data itself failed: the file ends
// inside it, or it is damaged. Empty for any other failure.
std::string pixel_data_failure_reason(const std::system_error& error) {
    const auto codec_code = [](ImageCodecError::Code code) {
        return std::error_code(static_cast<int>(code), image_codec_category());
    };
    if (error.code() == codec_code(ImageCodecError::Code::truncated))
        return "; the file ends before its image data is complete";
    if (error.code() == codec_code(ImageCodecError::Code::decode_failed)) return "; its image data is damaged";
    return {};
}

}  // namespace

std::string image_failure_text(const std::exception& error) {
    if (dynamic_cast<const ImageCodecError*>(&error)) return error.what();
    if (const auto* os = dynamic_cast<const std::system_error*>(&error)) return os->code().message();
    return error.what();
}

std::optional<std::string> image_open_failure(const fs::path& path) {
    const bool tiff_suffix = suffix_in(lower_suffix(path), TIFF_SUFFIXES);
    std::string reason;
    try {
        const ImageHeader header = open_image(path);
        if (!tiff_suffix || header.format == "TIFF") return std::nullopt;
        // Only the TIFF suffixes are held to their format.
        return "Not a TIFF file but " + header.format + ": " + message_path(path);
    } catch (const DatasetError&) {
        throw;
    } catch (const std::system_error& e) {
        reason = image_failure_text(e);
    } catch (const std::invalid_argument& e) {
        reason = image_failure_text(e);
    }
    if (!tiff_suffix && libraw_opens(path)) return std::nullopt;
    return reason;
}

size_t read_head(const fs::path& path, uchar* head, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    const size_t n = std::fread(head, 1, size, f);
    std::fclose(f);
    return n;
}

bool claims_image(const fs::path& path) {
    const std::string suffix = lower_suffix(path);
    if (suffix_in(suffix, IMAGE_SUFFIXES) || suffix_in(suffix, CAMERA_RAW_SUFFIXES)) return true;
    uchar head[SIGNATURE_BYTES] = {};
    const size_t n = read_head(path, head, sizeof head);
    return sniff_encoded_format(head, n) != EncodedFormat::unknown || other_image_signature(head, n);
}

bool is_appledouble_sidecar(const fs::path& path) {
    if (!support::path_name(path).starts_with("._")) return false;
    uchar head[sizeof APPLEDOUBLE_SIGNATURE] = {};
    return read_head(path, head, sizeof head) == sizeof head &&
           std::memcmp(head, APPLEDOUBLE_SIGNATURE, sizeof head) == 0;
}

bool is_capture_image(const fs::path& path) {
    static constexpr std::string_view excluded[] = {"mask",  "probe",        "flat_reference", "ambient", "albedo",
                                                    "depth", "displacement", "height",         "normal"};
    const std::string name = support::name_key(support::path_name(path));
    for (std::string_view word : excluded)
        if (name.find(word) != std::string::npos) return false;
    return true;
}

std::string capture_names_text(const std::vector<fs::path>& captures) {
    // A stray copy or backup of a capture sorts beside its original, which is often the first
    // or the last; the middle of a long list tells little.
    constexpr size_t SHOWN_IN_FULL = 16, HEAD = 12, TAIL = 2;
    const size_t n = captures.size();
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (n > SHOWN_IN_FULL && i == HEAD) {
            text += ", \u2026";
            i = n - TAIL;
        }
        if (!text.empty()) text += ", ";
        text += support::name_text(support::path_name(captures[i]));
    }
    return text;
}

bool capture_name_less(const std::string& a, const std::string& b) {
    return support::capture_sort_less(fs::path(a), fs::path(b));
}

std::string shape_text(const cv::Mat& array) { return support::tuple_text(array_shape(array)); }

cv::Mat require_rgb(const cv::Mat& image, const fs::path& path) {
    if (image.dims == 2 && image.channels() == 1) {
        cv::Mat rgb;
        cv::merge(std::vector<cv::Mat>{image, image, image}, rgb);
        return rgb;
    }
    if (image.dims == 2 && image.channels() == 3) return image;
    if (image.dims == 2 && image.channels() > 3) {
        cv::Mat rgb(image.rows, image.cols, CV_MAKETYPE(image.depth(), 3));
        const int from_to[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&image, 1, &rgb, 1, from_to, 3);
        return rgb;
    }
    throw ImageReadError("Expected an RGB image, got shape " + shape_text(image) + ": " + detail::message_path(path));
}

}  // namespace detail

std::vector<int64_t> array_shape(const cv::Mat& array) {
    std::vector<int64_t> shape;
    for (int i = 0; i < array.dims; ++i) shape.push_back(array.size[i]);
    if (array.channels() > 1) shape.push_back(array.channels());
    return shape;
}

std::pair<cv::Mat, ImageMode> read_image(const fs::path& path, const ImageReadOptions& options) {
    detail::quiet_codec_messages();
    const fs::path resolved = support::resolve_path(path);
    const std::string shown = detail::message_path(resolved);
    const std::string suffix = detail::lower_suffix(resolved);
    const int workers = std::max(1, options.workers);

    if (detail::suffix_in(suffix, DEPTH_PRESERVING_SUFFIXES)) {
        const std::string kind = detail::suffix_in(suffix, TIFF_SUFFIXES) ? "TIFF" : "PNG";
        // The size policy and the memory budget are checked on the header before the decoder
        // allocates anything.
        std::optional<ImageHeader> header;
        try {
            header = open_image(resolved);
        } catch (const DatasetError&) {
            throw;
        } catch (const std::exception&) {
            // The decoder below reports the file's own problems.
        }
        if (header) detail::require_decode_memory(resolved, *header, header->sample_bytes, options.working_bytes);
        cv::Mat decoded;
        {
            std::vector<uchar> bytes;
            try {
                bytes = detail::read_file_bytes(resolved);
            } catch (const std::system_error&) {
                raise_from_current(ImageReadError("Could not read " + kind + " image: " + shown));
            }
            try {
                decoded = detail::decode_depth_preserving(bytes, resolved, workers);
            } catch (const ImageCodecError&) {
                // The data is not an image the decoders can read: as when OpenCV returns nothing.
            } catch (const cv::Exception& e) {
                if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
                raise_from_current(ImageReadError("Could not read " + kind + " image: " + shown));
            }
        }  // the encoded bytes are freed before the image is turned
        if (decoded.empty()) throw ImageReadError("OpenCV could not read " + kind + " image: " + shown);
        // The one orientation rule of image_dimensions; a file whose recorded orientation
        // cannot be read is sized by decoding it there, and is left as stored here.
        int orientation = 1;
        if (header) {
            try {
                orientation = detail::display_orientation(resolved, *header);
            } catch (const std::system_error&) {
            } catch (const std::invalid_argument&) {
            }
        }
        cv::Mat rgb = detail::require_rgb(detail::apply_orientation(decoded, orientation), resolved);
        decoded.release();
        const ImageMode mode = rgb.depth() == CV_8U ? ImageMode::STANDARD_8_BIT : ImageMode::TIFF_16_BIT;
        return {rgb, mode};
    }

    detail::RawAttempt raw = detail::decode_raw(resolved, options.working_bytes);
    if (!raw.image.empty()) return {raw.image, ImageMode::RAW_16_BIT};
    if (raw.opened) {
        raise_with_cause(ImageReadError("Could not decode image " + shown + "; RAW decoder error: " + raw.error),
                         std::make_exception_ptr(std::runtime_error(raw.error)));
    }

    // Set once the header is read and the pixels are being decoded: a failure from then on is
    // one of the file's image data, and the message says which.
    bool decoding = false;
    try {
        const ImageHeader header = open_image(resolved);
        detail::require_decode_memory(resolved, header, 1, options.working_bytes);
        const int orientation = detail::display_orientation(resolved, header);
        decoding = true;
        const cv::Mat rgb = detail::decode_stored_rgb8(resolved, header, workers);
        return {detail::apply_orientation(rgb, orientation), ImageMode::STANDARD_8_BIT};
    } catch (const DatasetError&) {
        throw;
    } catch (const std::system_error& e) {
        std::string reason = decoding ? detail::pixel_data_failure_reason(e) : std::string();
        if (!raw.error.empty()) reason += "; RAW decoder error: " + raw.error;
        raise_from_current(ImageReadError("Could not decode image " + shown + reason));
    } catch (const std::invalid_argument&) {
        const std::string detail = raw.error.empty() ? std::string() : "; RAW decoder error: " + raw.error;
        raise_from_current(ImageReadError("Could not decode image " + shown + detail));
    }
}

std::pair<int64_t, int64_t> image_dimensions(const fs::path& path) {
    const fs::path resolved = support::resolve_path(path);
    const bool depth_preserving = detail::suffix_in(detail::lower_suffix(resolved), DEPTH_PRESERVING_SUFFIXES);

    // Files that read_image offers to LibRaw first are sized by LibRaw first as well, so that
    // the size reported here is the size read_image decodes (a raw file built on TIFF often
    // carries a small preview as its first directory).
    if (!depth_preserving) {
        if (auto size = detail::libraw_dimensions(resolved)) return *size;
    }
    try {
        const ImageHeader header = open_image(resolved);
        int64_t width = header.width;
        int64_t height = header.height;
        const int orientation = detail::display_orientation(resolved, header);
        if (orientation >= 5 && orientation <= 8) std::swap(width, height);
        return {width, height};
    } catch (const DatasetError&) {
        throw;
    } catch (const std::system_error&) {
    } catch (const std::invalid_argument&) {
    }
    if (depth_preserving) {
        if (auto size = detail::libraw_dimensions(resolved)) return *size;
    }
    const auto decoded = read_image(resolved);
    return {decoded.first.cols, decoded.first.rows};
}

bool is_readable_image(const fs::path& path) {
    return support::is_regular_file(path) && !detail::image_open_failure(path);
}

DatasetManifest discover_dataset(const fs::path& root) {
    const fs::path resolved = support::resolve_path(root);

    // A folder the user may not list or look into is refused in a sentence that names it; one
    // that is not there keeps the system's not-found error.
    auto list_names = [&resolved](const fs::path& folder) {
        try {
            support::check_access(folder, support::FileUse::read);
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::no_such_file_or_directory) throw;
            const char* what = folder == resolved ? "Dataset folder" : "Folder";
            raise_from_current(DatasetError(support::refusal_sentence(what, folder, support::FileUse::read, e.code())));
        }
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().native());
        return names;
    };

    // Sorted before the masks are chosen, so that the choice does not depend on the order in
    // which the file system lists the folder.
    std::vector<std::string> names = list_names(resolved);
    std::sort(names.begin(), names.end(), detail::capture_name_less);

    MaskPaths masks;
    std::vector<fs::path> images;
    // A file that calls itself an image and takes a place in the dataset by its name is never
    // left out in silence: whoever checks the dataset is told that it cannot be read. A capture
    // stays out of the list every later step reads; a mask is chosen by its name as any other,
    // so that the mask the user sees named is the one reported.
    std::vector<UnreadableImage> unreadable;
    std::map<fs::path, std::string> failures;
    for (const std::string& name : names) {
        const fs::path entry = resolved / name;
        if (!support::is_regular_file(entry) || detail::is_appledouble_sidecar(entry)) continue;
        const std::optional<std::string> failure = detail::image_open_failure(entry);
        if (failure && !detail::claims_image(entry)) continue;  // notes, sidecars, ...
        const std::string key = support::name_key(name);
        if (key.find("object_mask") != std::string::npos && (!masks.object_mask || key == "object_mask.png")) {
            masks.object_mask = entry;
        }
        if (key.find("probe_mask") != std::string::npos) masks.probe_mask = entry;
        if (key.find("flat_reference") != std::string::npos) masks.flat_reference = entry;
        if (failure) {
            failures[entry] = *failure;
            if (detail::is_capture_image(entry)) unreadable.push_back({entry, DatasetRole::CAPTURE, *failure});
        } else if (detail::is_capture_image(entry)) {
            images.push_back(entry);
        }
    }
    for (const auto& [mask, role] : {std::pair{masks.object_mask, DatasetRole::CAPTURE_MASK},
                                     std::pair{masks.probe_mask, DatasetRole::PROBE_MASK},
                                     std::pair{masks.flat_reference, DatasetRole::FLAT_REFERENCE}}) {
        if (mask && failures.count(*mask)) unreadable.push_back({*mask, role, failures.at(*mask)});
    }

    // "flat_calibration", or on a dataset prepared where names ignore case, the one folder
    // whose name matches it without regard to case (the first in byte order).
    std::optional<fs::path> flat_folder;
    if (support::is_directory(resolved / "flat_calibration")) {
        flat_folder = resolved / "flat_calibration";
    } else {
        std::vector<std::string> by_bytes = names;
        std::sort(by_bytes.begin(), by_bytes.end());
        for (const std::string& name : by_bytes) {
            if (support::name_key(name) == "flat_calibration" && support::is_directory(resolved / name)) {
                flat_folder = resolved / name;
                break;
            }
        }
    }
    std::vector<fs::path> corrections;
    if (flat_folder) {
        std::vector<std::string> flat_names = list_names(*flat_folder);
        std::sort(flat_names.begin(), flat_names.end(), detail::capture_name_less);
        for (const std::string& name : flat_names) {
            const fs::path entry = *flat_folder / name;
            if (!support::is_regular_file(entry) || detail::is_appledouble_sidecar(entry)) continue;
            const std::optional<std::string> failure = detail::image_open_failure(entry);
            if (!detail::is_capture_image(entry)) continue;
            if (!failure)
                corrections.push_back(entry);
            else if (detail::claims_image(entry))
                unreadable.push_back({entry, DatasetRole::FLAT_PHOTO, *failure});
        }
    }
    return DatasetManifest{resolved, images, corrections, masks, unreadable};
}

}  // namespace morvane_capture
