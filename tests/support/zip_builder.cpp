/*
 * Builds ZIP archives in a string by two separate routes. makeZip() hands entries to libarchive,
 * which passes its output back through a callback. makeRawZip() lays out the records itself, so
 * that headers can disagree with the data: it appends local headers and data to one string while
 * collecting the central directory in another, then joins them and adds the end record.
 */
#include "support/zip_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace vocalet::testing {
namespace {

// libarchive's write callback; `user` is the output string given to archive_write_open. Returning
// the full length reports that the whole block was taken.
la_ssize_t appendBytes(archive*, void* user, const void* buffer, size_t length) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

uint32_t crc32Of(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        // The subtraction turns the low bit into a mask of all ones or all zeros, so the
        // polynomial is applied only when that bit is 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

}  // namespace

std::string makeRawZip(const std::vector<RawZipEntry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        // Taken before the local header is appended, because the central record must point at the
        // start of that header.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = crc32Of(e.data);
        const uint32_t stored = static_cast<uint32_t>(e.data.size());
        put32(out, 0x04034b50);
        put16(out, 20);  // version needed
        put16(out, 0);   // flags
        put16(out, 0);   // stored
        put16(out, 0);   // time
        put16(out, 0x21);  // date: 1980-01-01
        put32(out, crc);
        put32(out, stored);
        // Only the uncompressed size is the declared one. The compressed size above stays the real
        // length, so a reader can still step over the data to the next header.
        put32(out, e.declaredSize);
        put16(out, static_cast<uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.data;

        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 20);  // made by Unix
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, stored);
        put32(central, e.declaredSize);
        put16(central, static_cast<uint32_t>(e.name.size()));
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        // With Unix as the maker, the upper 16 bits of the external attributes hold the mode:
        // 0100644 is 0x81A4 and is written as 0x81A40000.
        put32(central, e.mode << 16);
        put32(central, offset);
        central += e.name;
    }
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

std::string makeZip(const std::vector<ZipEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // A last block size of 1 keeps libarchive from padding the end of the output with zeros.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, appendBytes, nullptr) != ARCHIVE_OK) {
        archive_write_free(a);
        throw std::runtime_error("cannot start a ZIP archive");
    }
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type) {
        case ZipEntry::Type::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
            break;
        case ZipEntry::Type::directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
            break;
        case ZipEntry::Type::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) {
            // The message belongs to the archive, so it is copied before archive_write_free
            // releases it.
            std::string why = archive_error_string(a) ? archive_error_string(a) : "?";
            archive_entry_free(entry);
            archive_write_free(a);
            throw std::runtime_error("cannot add " + e.name + " to a ZIP archive: " + why);
        }
        // A link's target already went into its entry, so only files with contents have a body to
        // write.
        if (e.type == ZipEntry::Type::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the central directory through appendBytes, so `out` is complete only after
    // this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace vocalet::testing
