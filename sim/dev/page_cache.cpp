#include "sim/dev/page_cache.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {

void PageCache::put(int fd, off_t at, const uint8_t* bytes, size_t count) {
    const off_t end = at + static_cast<off_t>(count);
    for (off_t page = at / page_size; page * page_size < end; ++page) {
        const off_t start = page * page_size;
        const off_t from = std::max(at, start);
        const off_t to = std::min(end, start + page_size);
        auto found = pages_.find(page);
        if (found == pages_.end()) {
            Page fresh{};
            if (to - from < page_size) {
                // Only part of the page is written: the rest comes from the
                // medium (zeros past the image's end).
                ++page_reads_;
                if (::pread(fd, fresh.data(), fresh.size(), base_ + start) < 0) fresh.fill(0);
            }
            found = pages_.emplace(page, fresh).first;
        }
        std::memcpy(found->second.data() + (from - start), bytes + (from - at), static_cast<size_t>(to - from));
    }
}

void PageCache::overlay(off_t at, uint8_t* buf, size_t count) const {
    const off_t end = at + static_cast<off_t>(count);
    for (auto page = pages_.lower_bound(at / page_size); page != pages_.end() && page->first * page_size < end;
         ++page) {
        const off_t start = page->first * page_size;
        const off_t from = std::max(at, start);
        const off_t to = std::min(end, start + page_size);
        std::memcpy(buf + (from - at), page->second.data() + (from - start), static_cast<size_t>(to - from));
    }
}

void PageCache::patch(off_t at, const uint8_t* bytes, size_t count) {
    const off_t end = at + static_cast<off_t>(count);
    for (auto page = pages_.lower_bound(at / page_size); page != pages_.end() && page->first * page_size < end;
         ++page) {
        const off_t start = page->first * page_size;
        const off_t from = std::max(at, start);
        const off_t to = std::min(end, start + page_size);
        std::memcpy(page->second.data() + (from - start), bytes + (from - at), static_cast<size_t>(to - from));
    }
}

int PageCache::flush(off_t from, off_t to) {
    auto page = pages_.lower_bound(from / page_size);
    if (page == pages_.end() || page->first * page_size >= to) return 0;
    const int fd = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    std::vector<uint8_t> run;
    while (page != pages_.end() && page->first * page_size < to) {
        // A run of neighbouring pages goes out in one store.
        const off_t first = page->first;
        auto next = page;
        run.clear();
        for (off_t expected = first; next != pages_.end() && next->first == expected && expected * page_size < to;
             ++next, ++expected)
            run.insert(run.end(), next->second.begin(), next->second.end());
        const off_t start = first * page_size;
        const auto count = static_cast<size_t>(std::clamp<off_t>(length_ - start, 0, static_cast<off_t>(run.size())));
        for (size_t done = 0; error == 0 && done < count;) {
            const ssize_t n = store_image_bytes(fd, run.data() + done, count - done,
                                                base_ + start + static_cast<off_t>(done));
            if (n <= 0) error = n < 0 ? errno : EIO;
            else done += static_cast<size_t>(n);
        }
        page = pages_.erase(page, next);
    }
    if (fd >= 0) ::close(fd);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

void PageCache::drop(off_t from, off_t to) {
    pages_.erase(pages_.lower_bound(from / page_size), pages_.lower_bound((to + page_size - 1) / page_size));
}

std::shared_ptr<PageCache> PageCaches::of(const std::string& device, const std::string& image, off_t base,
                                          off_t length) {
    auto& slot = caches_[device];
    // A partition table read again may move the device: what it held goes
    // out first.
    if (slot && (slot->length() != length || slot->base() != base)) {
        (void)slot->flush_all();
        slot.reset();
    }
    if (!slot) slot = std::make_shared<PageCache>(image, base, length);
    return slot;
}

ssize_t store_image_bytes(int fd, const void* bytes, size_t count, off_t offset) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    const bool zeros = count >= 4096 && std::all_of(b, b + count, [](unsigned char c) { return c == 0; });
    if (zeros && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(count)) == 0)
        return static_cast<ssize_t>(count);
    return ::pwrite(fd, bytes, count, offset);
}

const PageCache* PageCaches::find(const std::string& device) const {
    const auto found = caches_.find(device);
    return found == caches_.end() ? nullptr : found->second.get();
}

}  // namespace sim
