// 32-bit float OpenEXR files: written through our own output stream on an exclusively created
// temporary (the library's file-name constructor truncates and follows links), then renamed.
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/paths.h"

namespace morvane_capture {

namespace detail {

namespace {

// Saves a matrix as a 32-bit float OpenEXR file and loads one back as three-channel float pixels.
// Saving converts the pixels, feeds the library through a stream over a descriptor that the saving
// function owns, and renames the temporary over the target once the library's file object is
// destroyed, the stream shows no failure and the descriptor is closed. Loading maps the file's
// channels onto an interleaved matrix and repeats a lone Y channel three times. Both directions
// first pass through a replaceable loader hook, which shares one mutex with the stream's fault
// hook.
std::mutex& seam_mutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& openexr_loader() {
    static std::function<void()> loader;
    return loader;
}
std::function<void(std::string_view)>& exr_stream_fault_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

// The library is linked; the seam lets the unavailable-library path be exercised.
void require_openexr(const char* direction) {
    // The hook is copied under the lock and called after it is released, so a hook that calls one
    // of the setters does not deadlock on the mutex.
    std::function<void()> loader;
    {
        std::lock_guard lock(seam_mutex());
        loader = openexr_loader();
    }
    if (!loader) return;
    try {
        loader();
    } catch (...) {
        raise_from_current(DependencyError(std::string("OpenEXR ") + direction + " requires the OpenEXR package."));
    }
}

// Runs before the real write or seek, inside the guard, so an exception from the hook is recorded
// just like a genuine I/O failure.
void stream_checkpoint(std::string_view op) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(seam_mutex());
        hook = exr_stream_fault_hook();
    }
    if (hook) hook(op);
}

// Writes to an open descriptor. The library swallows errors raised while its OutputFile is
// destroyed (the line-offset table is written then), so the first failure is kept here and
// checked after the file object is gone.
class DescriptorOStream : public Imf::OStream {
public:
    DescriptorOStream(int fd, const fs::path& path) : Imf::OStream(path.c_str()), fd_(fd), path_(path) {}

    void write(const char c[], int n) override {
        guarded([&] {
            stream_checkpoint("write");
            support::write_all(fd_, c, static_cast<size_t>(n), path_);
            // Advanced after the whole block is written, so a failed write leaves the reported
            // position where it was.
            position_ += static_cast<uint64_t>(n);
        });
    }
    // Answered from the counter without a system call. This holds while the descriptor starts at
    // offset 0 and nothing else moves it.
    uint64_t tellp() override { return position_; }
    void seekp(uint64_t pos) override {
        guarded([&] {
            stream_checkpoint("seekp");
            if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0)
                throw std::system_error(errno, std::generic_category(), detail::message_path(path_));
            position_ = pos;
        });
    }
    const std::exception_ptr& failure() const { return failure_; }

private:
    // The first failure is sticky: later writes and seeks rethrow it without touching the
    // descriptor, so the original cause is never overwritten by a follow-on error.
    template <class F>
    void guarded(F&& f) {
        if (failure_) std::rethrow_exception(failure_);
        try {
            f();
        } catch (...) {
            failure_ = std::current_exception();
            throw;
        }
    }

    // Borrowed: the stream never closes it, so the descriptor outlives the stream and write_exr
    // closes it.
    int fd_;
    fs::path path_;
    uint64_t position_ = 0;
    std::exception_ptr failure_;
};

// For use inside exception handlers, where an error from closing would replace the one being
// reported.
void close_quietly(int fd, const fs::path& path) {
    try {
        support::close_fd(fd, path);
    } catch (...) {
    }
}

}  // namespace

void set_openexr_loader_for_tests(std::function<void()> loader) {
    std::lock_guard lock(seam_mutex());
    openexr_loader() = std::move(loader);
}

// The hook receives "write" or "seekp"; an empty function turns it off.
void set_exr_stream_fault_hook_for_tests(std::function<void(std::string_view op)> hook) {
    std::lock_guard lock(seam_mutex());
    exr_stream_fault_hook() = std::move(hook);
}

}  // namespace detail

void write_exr(const fs::path& path, const cv::Mat& pixels) {
    detail::require_openexr("output");
    const fs::path parent = path.parent_path();
    if (!parent.empty()) support::create_directories(parent);

    const std::vector<int64_t> shape = array_shape(pixels);
    // Zero marks an unsupported shape: HxW gives 1 and HxWx3 gives 3, while HxWx1 or HxWx4 stays 0
    // and is refused before a temporary exists.
    int channels = 0;
    if (shape.size() == 2) channels = 1;
    if (shape.size() == 3 && shape[2] == 3) channels = 3;
    if (channels == 0)
        throw ImageReadError("EXR output expects HxW or HxWx3 data, got " + detail::shape_text(pixels));
    const int height = static_cast<int>(shape[0]);
    const int width = static_cast<int>(shape[1]);

    cv::Mat source = pixels.isContinuous() ? pixels : pixels.clone();
    if (source.dims == 3) source = cv::Mat(height, width, CV_MAKETYPE(source.depth(), 3), source.data);
    cv::Mat floats;
    // Values change type but not scale: an 8-bit 255 becomes 255.0, not 1.0.
    source.convertTo(floats, CV_MAKETYPE(CV_32F, channels));
    // The row stride below is computed from the width alone, so rows must follow one another
    // without padding.
    if (!floats.isContinuous()) floats = floats.clone();

    const fs::path temporary = detail::temporary_output_path(path);
    int fd = -1;
    try {
        fd = support::open_exclusive(temporary);
        std::exception_ptr stream_failure;
        {
            detail::DescriptorOStream stream(fd, temporary);
            try {
                Imf::Header header(width, height);
                header.compression() = Imf::ZIP_COMPRESSION;
                static const char* const rgb_names[] = {"R", "G", "B"};
                static const char* const y_names[] = {"Y"};
                const char* const* names = channels == 3 ? rgb_names : y_names;
                for (int c = 0; c < channels; ++c) header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
                Imf::FrameBuffer frame;
                char* base = reinterpret_cast<char*>(floats.data);
                // Strides are in bytes over interleaved samples. With 3 channels and a width of
                // 100, a pixel takes 12 bytes and a row 1200, so G of the pixel at x=2, y=1 lies
                // at 4 + 24 + 1200 = 1228.
                const size_t x_stride = sizeof(float) * static_cast<size_t>(channels);
                const size_t y_stride = x_stride * static_cast<size_t>(width);
                for (int c = 0; c < channels; ++c)
                    frame.insert(names[c], Imf::Slice(Imf::FLOAT, base + sizeof(float) * c, x_stride, y_stride));
                // Declared inside the inner try so that it is destroyed before the stream it
                // writes to, and before the failure is read below.
                Imf::OutputFile file(stream, header);
                file.setFrameBuffer(frame);
                file.writePixels(height);
            } catch (...) {
                // A failure of our stream is the real cause, whatever the library made of it.
                if (stream.failure()) std::rethrow_exception(stream.failure());
                throw;
            }
            // Copied out because the stream, which holds the failure, ends with this block; a
            // failure during the file object's destruction surfaces here and not as an exception.
            stream_failure = stream.failure();
        }
        if (stream_failure) std::rethrow_exception(stream_failure);
        const int to_close = fd;
        // Cleared before closing, so that if the close throws, the handlers below do not close the
        // same descriptor number again.
        fd = -1;
        support::close_fd(to_close, temporary);
        support::rename_replace(temporary, path);
    } catch (const std::system_error&) {
        if (fd >= 0) detail::close_quietly(fd, temporary);
        support::remove_file_quietly(temporary);
        raise_from_current(ImageReadError("Could not write OpenEXR image: " + detail::message_path(path)));
    } catch (const Iex::ErrnoExc&) {
        // This type derives from Iex::BaseExc, so its handler must come first for operating system
        // errors to be reported as a failed write and not as a failed encode.
        if (fd >= 0) detail::close_quietly(fd, temporary);
        support::remove_file_quietly(temporary);
        raise_from_current(ImageReadError("Could not write OpenEXR image: " + detail::message_path(path)));
    } catch (const Iex::BaseExc&) {
        if (fd >= 0) detail::close_quietly(fd, temporary);
        support::remove_file_quietly(temporary);
        raise_from_current(ImageReadError("OpenEXR failed to encode image: " + detail::message_path(path)));
    } catch (...) {
        if (fd >= 0) detail::close_quietly(fd, temporary);
        support::remove_file_quietly(temporary);
        // Other exceptions, such as running out of memory, keep their type once the temporary is
        // removed.
        throw;
    }
    support::remove_file_quietly(temporary);
}

cv::Mat read_exr(const fs::path& path) {
    detail::require_openexr("input");
    try {
        Imf::InputFile file(path.c_str());
        const Imath::Box2i window = file.header().dataWindow();
        // Window bounds are inclusive: x from 0 to 639 is 640 columns.
        const int width = window.max.x - window.min.x + 1;
        const int height = window.max.y - window.min.y + 1;
        const Imf::ChannelList& channels = file.header().channels();
        // All three colour channels must be present; a file with R and Y but no G falls back to Y.
        const bool rgb = channels.findChannel("R") && channels.findChannel("G") && channels.findChannel("B");
        const bool grey = channels.findChannel("Y") != nullptr;
        if (!rgb && !grey) throw ImageReadError("EXR has no RGB or Y channel: " + detail::message_path(path));
        const int cn = rgb ? 3 : 1;
        cv::Mat out(height, width, CV_MAKETYPE(CV_32F, cn), cv::Scalar::all(0));
        const size_t x_stride = sizeof(float) * static_cast<size_t>(cn);
        const size_t y_stride = x_stride * static_cast<size_t>(width);
        // Slices are addressed by absolute pixel coordinates: shift the base by the window's origin.
        char* base = reinterpret_cast<char*>(out.data) - static_cast<ptrdiff_t>(window.min.x) * static_cast<ptrdiff_t>(x_stride) -
                     static_cast<ptrdiff_t>(window.min.y) * static_cast<ptrdiff_t>(y_stride);
        Imf::FrameBuffer frame;
        if (rgb) {
            // Asking for FLOAT makes the library convert half or integer samples while reading.
            frame.insert("R", Imf::Slice(Imf::FLOAT, base, x_stride, y_stride));
            frame.insert("G", Imf::Slice(Imf::FLOAT, base + sizeof(float), x_stride, y_stride));
            frame.insert("B", Imf::Slice(Imf::FLOAT, base + 2 * sizeof(float), x_stride, y_stride));
        } else {
            frame.insert("Y", Imf::Slice(Imf::FLOAT, base, x_stride, y_stride));
        }
        file.setFrameBuffer(frame);
        // Takes absolute, inclusive scan line numbers, matching the shifted base.
        file.readPixels(window.min.y, window.max.y);
        if (rgb) return out;
        cv::Mat three;
        // Grey is repeated so that callers get three channels either way; an HxW matrix saved by
        // write_exr therefore comes back as HxWx3.
        cv::merge(std::vector<cv::Mat>{out, out, out}, three);
        return three;
    } catch (const ImageReadError&) {
        // The missing-channel message already names the path, so it bypasses the general handler.
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        raise_from_current(ImageReadError("Could not read OpenEXR image: " + detail::message_path(path)));
    }
}

}  // namespace morvane_capture
