// What the simulated kernel holds of a block device's writes in its memory
// and not yet on the medium: pages of 4 KiB, lost when the power goes (the
// run ends without writing them). A write that is not synchronous lands
// here, and reads through the device see it; the pages reach the image on
// fsync, fdatasync, sync_file_range with SYNC_FILE_RANGE_WAIT_AFTER, sync(),
// and when the device's last descriptor closes (as Linux writes a block
// device back on its last close). A write that covers a page only in part
// reads the page first, as the kernel does; those reads are counted.
//
// One cache per device node (as Linux keeps one per block device): the whole
// card and each partition have their own.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace sim {

class PageCache {
public:
    static constexpr off_t page_size = 4096;

    // The device is the bytes [base, base + length) of the host file image.
    PageCache(std::string image, off_t base, off_t length)
        : image_(std::move(image)), base_(base), length_(length) {}

    // Puts count bytes at device offset at into the cache; fd reads the
    // image, for pages written only in part.
    void put(int fd, off_t at, const uint8_t* bytes, size_t count);
    // Lays the cached bytes of [at, at + count) over buf, which holds what
    // the image has there.
    void overlay(off_t at, uint8_t* buf, size_t count) const;
    // Updates the cached pages a synchronous write went past.
    void patch(off_t at, const uint8_t* bytes, size_t count);
    // Writes the pages that touch [from, to) to the image, each run of
    // neighbouring pages at once, cut at the device's end, and forgets
    // them. 0, or -1 with errno (the pages are forgotten all the same: they
    // never reach the medium).
    int flush(off_t from, off_t to);
    int flush_all() { return flush(0, length_); }
    // Forgets the pages that touch [from, to) without writing them: a
    // failed write-back.
    void drop(off_t from, off_t to);

    bool empty() const { return pages_.empty(); }
    size_t dirty_pages() const { return pages_.size(); }
    unsigned long page_reads() const { return page_reads_; }
    off_t base() const { return base_; }
    off_t length() const { return length_; }
    int openers = 0;

private:
    using Page = std::array<uint8_t, page_size>;
    std::string image_;
    off_t base_;
    off_t length_;
    std::map<off_t, Page> pages_;  // by page number on the device
    unsigned long page_reads_ = 0;
};

// Stores count bytes at offset of the image open as fd; zeros of a page or
// more are stored as a hole, so an erased image stays sparse.
ssize_t store_image_bytes(int fd, const void* bytes, size_t count, off_t offset);

// The caches of one power-up, by device node.
class PageCaches {
public:
    // The cache of device, made on first use over the given image bytes.
    std::shared_ptr<PageCache> of(const std::string& device, const std::string& image, off_t base, off_t length);
    const PageCache* find(const std::string& device) const;
    // Every cache, for sync().
    const std::map<std::string, std::shared_ptr<PageCache>>& all() const { return caches_; }

private:
    std::map<std::string, std::shared_ptr<PageCache>> caches_;
};

}  // namespace sim
