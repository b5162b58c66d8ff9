// libxml2 and libcrypto are opened on first use. When one cannot be opened, only what needs it
// fails, with a message naming the library and the loader's reason; every other format goes on.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "archive_on_demand_libs.h"
#include "kestrum_support.h"
#include "write_fakes.h"
#include "xar_builder.h"

namespace {

// Checks how the program behaves with libxml2 and libcrypto present and with either one made
// impossible to open. The name under which a library is opened is state of the whole process, so
// missing_library changes it for one scope and restores it at the end. Inside that scope,
// read_first and write_one push a small archive through the public calls and return status,
// message and result for comparison. The failure is expected at the first header, not when formats
// or options are set up.
constexpr const char *missing_soname = "libkestrum-test-absent.so.0";

// Points one library at a name no system has, and back at the build's afterwards.
class missing_library {
public:
    explicit missing_library(kestrum::on_demand_library which) : which_(which) {
        // For the tests to hold in one process and in any order, this must also set aside a
        // library that an earlier test has already loaded.
        kestrum::on_demand_soname_for_tests(which_, missing_soname);
    }
    ~missing_library() { kestrum::on_demand_soname_for_tests(which_, nullptr); }
    // A copy would restore the real name when it was destroyed, while the original still counted
    // on the library being gone.
    missing_library(const missing_library &) = delete;
    missing_library &operator=(const missing_library &) = delete;

private:
    kestrum::on_demand_library which_;
};

struct read_result {
    int status = ARCHIVE_OK;  // of the first header
    std::string message;
    std::string path;
};

read_result read_first(const std::string &bytes) {
    struct archive *a = archive_read_new();
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    read_result r;
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    r.status = archive_read_next_header(a, &e);
    // The text belongs to the handle, so it is copied before the handle is finished. The pointer
    // is null when no error was set, and a std::string cannot be built from that.
    if (const char *m = archive_error_string(a)) r.message = m;
    if (r.status == ARCHIVE_OK) r.path = archive_entry_pathname(e);
    archive_read_finish(a);
    return r;
}

struct write_result {
    int status = ARCHIVE_OK;  // of the header
    std::string message;
    std::string bytes;
};

// One regular file through a format writer, with the options given.
write_result write_one(int (*set_format)(struct archive *), const char *options) {
    writefakes::memory_client client;  // outlives the handle, which may write to it as it closes
    writefakes::handle h;
    EXPECT_EQ(set_format(h.a), ARCHIVE_OK);
    if (options != nullptr) {
        // Asking for a digest succeeds even when its library cannot be opened; the library is
        // first needed at the header, which is why the status is taken from there.
        EXPECT_EQ(archive_write_set_format_options(h.a, options), ARCHIVE_OK) << options;
    }
    EXPECT_EQ(archive_write_open(h.a, &client, writefakes::memory_open, writefakes::memory_write,
                                 writefakes::memory_close), ARCHIVE_OK);
    kestrum::entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), "f");
    archive_entry_set_mode(e.get(), AE_IFREG | 0644);
    archive_entry_set_size(e.get(), 3);
    write_result r;
    r.status = archive_write_header(h.a, e.get());
    if (const char *m = archive_error_string(h.a)) r.message = m;
    // After a refused header there is nothing to write. The result then carries the message, and
    // the handle's destructor does the cleaning up.
    if (r.status == ARCHIVE_OK) {
        EXPECT_EQ(archive_write_data(h.a, "abc", 3), 3);
        EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    }
    r.bytes = client.bytes;
    return r;
}

// Builds just the start of the expected message. The loader's own words follow the library name
// and differ between systems, so callers use rfind(prefix, 0) == 0, which holds only if the
// message begins with the prefix.
std::string cannot_load(std::string_view feature, std::string_view library) {
    return std::string(feature) + " needs " + std::string(library) + ", which could not be loaded: " + missing_soname;
}

// The two archives hold the same file and differ in their checksums. This one can be read without
// libcrypto, the next one cannot, which lets the crypto test tell the format from its sums.
const std::string plain_xar = xarbuild::build({{.id = 1, .name = "f", .data = "abc", .archived = "", .extracted = ""}},
                                              {.toc_checksum = ""});
const std::string summed_xar = xarbuild::build({{.id = 1, .name = "f", .data = "abc"}});

TEST(OnDemandLibs, TheBuildsLibrariesLoadOnceForAllThreads) {
    struct archive *a = archive_read_new();
    std::vector<const void *> seen(8, nullptr);
    {
        // The threads are joined when this block ends, so the results are complete before they are
        // looked at. Each thread writes its own element, so no lock is needed.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, a, i] {
                seen[i] = i % 2 ? static_cast<const void *>(kestrum::xml2_library(a, "test"))
                                : static_cast<const void *>(kestrum::crypto_library(a, "test"));
            });
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_NE(seen[i], nullptr) << archive_error_string(a);
        // Even indexes asked for libcrypto and odd ones for libxml2, so each is compared with
        // element 0 or 1. Equal pointers mean that all threads were given the same function table.
        EXPECT_EQ(seen[i], seen[i % 2]);
    }
    const kestrum::xml2_functions *xml = kestrum::xml2_library(a, "test");
    EXPECT_NE(xml->xmlTextReaderMoveToElement, nullptr);
    const kestrum::crypto_functions *crypto = kestrum::crypto_library(a, "test");
    EXPECT_NE(crypto->OSSL_PROVIDER_load, nullptr);
    archive_read_finish(a);

    // Finding the functions is not enough: a xar with sums needs both libraries to work, and the
    // digest below is the known SHA-256 of "abc".
    const read_result r = read_first(summed_xar);
    EXPECT_EQ(r.status, ARCHIVE_OK) << r.message;
    EXPECT_EQ(r.path, "f");
    EXPECT_NE(write_one(archive_write_set_format_mtree, "sha256").bytes.find(
                  " sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
              std::string::npos);
}

TEST(OnDemandLibs, WithoutXml2OnlyXarHeadersFail) {
    const missing_library gone(kestrum::on_demand_library::xml2);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the answer is kept, and so is the message
        const read_result r = read_first(plain_xar);
        EXPECT_EQ(r.status, ARCHIVE_FATAL);  // the xar reader won the bid without the library
        EXPECT_EQ(r.message.rfind(cannot_load("xar support", "libxml2"), 0), 0u) << r.message;
    }
    // A pax archive is written and read back while libxml2 is gone. The read registers the xar
    // reader too, so its mere presence must not spoil other formats.
    const write_result tar = write_one(archive_write_set_format_pax, nullptr);
    ASSERT_EQ(tar.status, ARCHIVE_OK) << tar.message;
    const read_result back = read_first(tar.bytes);
    EXPECT_EQ(back.status, ARCHIVE_OK) << back.message;
    EXPECT_EQ(back.path, "f");
}

TEST(OnDemandLibs, WithoutCryptoOnlySumsFail) {
    const missing_library gone(kestrum::on_demand_library::crypto);
    // This read needs libxml2 but no digest, so it shows that xar itself does not depend on
    // libcrypto.
    const read_result plain = read_first(plain_xar);
    EXPECT_EQ(plain.status, ARCHIVE_OK) << plain.message;
    EXPECT_EQ(plain.path, "f");

    const read_result summed = read_first(summed_xar);
    EXPECT_EQ(summed.status, ARCHIVE_FATAL);
    EXPECT_EQ(summed.message.rfind(cannot_load("xar checksum support", "libcrypto"), 0), 0u) << summed.message;

    // cksum is a plain CRC worked out without libcrypto, so it still has to give the right sum for
    // "abc". The six digests after it each have to fail by themselves, on a fresh handle.
    const write_result described = write_one(archive_write_set_format_mtree, "cksum");
    EXPECT_EQ(described.status, ARCHIVE_OK) << described.message;
    EXPECT_NE(described.bytes.find(" cksum=1219131554"), std::string::npos) << described.bytes;
    for (const char *digest : {"md5", "rmd160", "sha1", "sha256", "sha384", "sha512"}) {
        const write_result r = write_one(archive_write_set_format_mtree, digest);
        EXPECT_EQ(r.status, ARCHIVE_FATAL) << digest;
        EXPECT_EQ(r.message.rfind(cannot_load("mtree digest support", "libcrypto"), 0), 0u) << r.message;
    }
}

}  // namespace
