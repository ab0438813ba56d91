#include "update/image_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "sys/kernel.h"

namespace qm {

namespace {

// Seconds the watchdog gives each write and each wait: a window at the
// slowest card a reader has takes about a second.
constexpr unsigned watchdog_seconds = 30;

}  // namespace

bool image_writer::begin(sys::unique_fd destination, uint64_t start, size_t buffer_bytes, uint64_t on_medium) {
    *this = image_writer{};
    buffer_bytes = std::max(page_bytes, buffer_bytes / page_bytes * page_bytes);
    buffer_.reset(new (std::nothrow) uint8_t[buffer_bytes]);
    if (!buffer_) {
        errno = ENOMEM;
        return false;
    }
    buffer_bytes_ = buffer_bytes;
    fd_ = std::move(destination);
    start_ = start;
    // Only whole pages are left as they are: the writes after them start
    // on a page, as every other write does.
    const uint64_t end = (start + on_medium) / page_bytes * page_bytes;
    skip_ = end > start ? end - start : 0;
    started_ = flushed_ = skip_;
    return true;
}

void image_writer::set_flushed(uint64_t flushed) {
    if (flushed <= flushed_) return;
    flushed_ = flushed;
    if (note_ != nullptr) note_(note_context_, flushed_);
}

bool image_writer::fail(int error_number) {
    if (error_ == 0) error_ = error_number != 0 ? error_number : EIO;
    return false;
}

size_t image_writer::buffer_limit() const {
    return buffer_bytes_ - static_cast<size_t>((start_ + written_) % page_bytes);
}

bool image_writer::write_out(const uint8_t* bytes, size_t count) {
    auto& k = sys::kernel();
    if (written_ < skip_) {
        // On the medium already: taken, not written.
        const auto kept = static_cast<size_t>(std::min<uint64_t>(count, skip_ - written_));
        written_ += kept;
        bytes += kept;
        count -= kept;
        if (count == 0) return true;
    }
    if (written_ == skip_ && skip_ > 0) {
        // The first byte written after those left as they were.
        const auto at = static_cast<off_t>(start_ + written_);
        k.alarm(watchdog_seconds);
        if (k.lseek(fd_.get(), at, SEEK_SET) != at) return fail(errno);
    }
    for (size_t done = 0; done < count;) {
        k.alarm(watchdog_seconds);
        const ssize_t n = k.write(fd_.get(), bytes + done, count - done);
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
    }
    return keep_window();
}

bool image_writer::write_buffer() {
    const size_t count = std::exchange(fill_, 0);
    return write_out(buffer_.get(), count);
}

bool image_writer::keep_window() {
    auto& k = sys::kernel();
    const auto at = [this](uint64_t offset) { return static_cast<off_t>(start_ + offset); };
    if (!ranges_unsupported_) {
        // What was just written goes to the card at once, so that it has
        // work from the first write on; then this waits for whatever is
        // more than a window behind.
        k.alarm(watchdog_seconds);
        if (k.sync_file_range(fd_.get(), at(started_), at(written_) - at(started_), SYNC_FILE_RANGE_WRITE) == 0) {
            started_ = written_;
            if (written_ - flushed_ <= window_bytes) return true;
            const uint64_t behind = written_ - window_bytes;
            k.alarm(watchdog_seconds);
            if (k.sync_file_range(fd_.get(), at(flushed_), at(behind) - at(flushed_),
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                return fail(errno);
            set_flushed(behind);
            return true;
        }
        // A destination that cannot flush a range (not a block device or a
        // file of a disk file system) is flushed whole each window.
        if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE) return fail(errno);
        ranges_unsupported_ = true;
    }
    if (written_ - flushed_ < window_bytes) return true;
    k.alarm(watchdog_seconds);
    if (k.fdatasync(fd_.get()) != 0) return fail(errno);
    started_ = written_;
    set_flushed(written_);
    return true;
}

bool image_writer::write(std::span<const uint8_t> bytes) {
    if (!fd_.valid() || error_ != 0) return fail(EBADF);
    while (!bytes.empty()) {
        if (fill_ == 0) {
            // Straight from the caller's bytes, as far as a page boundary
            // of the destination; what is left over is gathered.
            const uint64_t at = start_ + written_;
            const uint64_t page_end = (at + std::min(bytes.size(), write_bytes)) / page_bytes * page_bytes;
            if (page_end > at) {
                const auto whole = static_cast<size_t>(page_end - at);
                if (!write_out(bytes.data(), whole)) return false;
                bytes = bytes.subspan(whole);
                continue;
            }
        }
        const size_t take = std::min(buffer_limit() - fill_, bytes.size());
        std::memcpy(buffer_.get() + fill_, bytes.data(), take);
        fill_ += take;
        bytes = bytes.subspan(take);
        if (fill_ == buffer_limit() && !write_buffer()) return false;
    }
    return true;
}

std::span<uint8_t> image_writer::space() {
    if (!fd_.valid() || error_ != 0) return {};
    return {buffer_.get() + fill_, buffer_limit() - fill_};
}

bool image_writer::commit(size_t count) {
    if (!fd_.valid() || error_ != 0 || count > buffer_limit() - fill_) return fail(EBADF);
    fill_ += count;
    return fill_ < buffer_limit() || write_buffer();
}

bool image_writer::finish(std::span<const uint8_t> last) {
    if (!fd_.valid() || error_ != 0) return fail(EBADF);
    if (fill_ > 0 && !last.empty()) {
        if (!write(last)) return false;
        last = {};
    }
    if (fill_ > 0 && !write_buffer()) return false;
    if (!last.empty() && !write_out(last.data(), last.size())) return false;
    auto& k = sys::kernel();
    k.alarm(watchdog_seconds);
    if (k.fdatasync(fd_.get()) != 0) return fail(errno);
    started_ = written_;
    set_flushed(written_);
    fd_.reset();
    return true;
}

void image_writer::abandon() {
    fd_.reset();
    fill_ = 0;
}

}  // namespace qm
