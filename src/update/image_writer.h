// Writes one image to its destination so that the card writes while the
// processor inflates and proves the next bytes: through the kernel's page
// cache, in writes that each end on a 4 KiB page of the destination (but
// the image's last), with a bounded window of bytes written and not yet on
// the medium. The write-back of every write is started at once, and once
// more than a window is off the medium the writer waits for what is older
// than that; finish() writes the rest and flushes the whole image. Until finish() succeeds
// nothing may record the image as written: a power cut loses what the
// cache held, and a write error that shows only at a flush is a failed
// write like any other.
//
// Every write and every wait runs under a fresh watchdog alarm, and no wait
// covers more than a window and a write of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "sys/unique_fd.h"

namespace qm {

class image_writer {
public:
    static constexpr size_t page_bytes = 4096;
    // The most one write hands the kernel.
    static constexpr size_t write_bytes = 524288;
    // At most this and one write are ever written and not yet known to be
    // on the medium.
    static constexpr uint64_t window_bytes = 4u << 20;

    // Takes the destination, open for writing with its position at start
    // (the image's first byte), and room to gather buffer_bytes (a multiple
    // of the page). on_medium bytes from the image's first are already on
    // the medium, flushed by an earlier attempt (resume_mark.h): they are
    // taken as every other byte but not written again (as many as end on a
    // page of the destination). False, with errno ENOMEM, when there is no
    // room; the destination is closed then.
    [[nodiscard]] bool begin(sys::unique_fd destination, uint64_t start, size_t buffer_bytes = page_bytes,
                             uint64_t on_medium = 0);
    // Called with flushed() each time more of the image is known to be on
    // the medium (after the wait that made it so), for a record of it; set
    // after begin().
    using flush_note = void (*)(void* context, uint64_t flushed);
    void note_flushes(flush_note note, void* context) {
        note_ = note;
        note_context_ = context;
    }

    // Hands bytes on; false once a write or a wait has failed (error()).
    [[nodiscard]] bool write(std::span<const uint8_t> bytes);
    // Where the next bytes may be put in place (the rest of the gathering
    // buffer, never empty while the writer is open), and how many were.
    [[nodiscard]] std::span<uint8_t> space();
    [[nodiscard]] bool commit(size_t count);

    // Writes what is gathered and then last, the image's last bytes (in
    // one write when nothing is gathered: an image held whole goes out in
    // as few writes as before), flushes the image to the medium and closes
    // the destination. True only when every byte is on the medium.
    [[nodiscard]] bool finish(std::span<const uint8_t> last = {});
    // Closes the destination without flushing (after a failure).
    void abandon();

    [[nodiscard]] bool is_open() const { return fd_.valid(); }
    // errno of the first failure; 0 while there is none.
    [[nodiscard]] int error() const { return error_; }
    // Bytes handed on so far, and of them those known to be on the medium.
    [[nodiscard]] uint64_t taken() const { return written_ + fill_; }
    [[nodiscard]] uint64_t flushed() const { return flushed_; }

private:
    [[nodiscard]] bool fail(int error_number);
    // Where the gathering buffer must end: on a page of the destination.
    [[nodiscard]] size_t buffer_limit() const;
    [[nodiscard]] bool write_out(const uint8_t* bytes, size_t count);
    [[nodiscard]] bool write_buffer();
    // Starts the write-back of what was just written, and waits for what
    // is more than a window behind.
    [[nodiscard]] bool keep_window();
    void set_flushed(uint64_t flushed);

    sys::unique_fd fd_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t buffer_bytes_ = 0;
    size_t fill_ = 0;
    uint64_t start_ = 0;     // the image's first byte in the destination
    uint64_t written_ = 0;   // bytes the kernel has taken
    uint64_t started_ = 0;   // bytes whose write-back was started
    uint64_t flushed_ = 0;   // bytes known to be on the medium
    uint64_t skip_ = 0;      // bytes already on the medium, not written again
    bool ranges_unsupported_ = false;  // the destination takes no ranged flush
    int error_ = 0;
    flush_note note_ = nullptr;
    void* note_context_ = nullptr;
};

}  // namespace qm
