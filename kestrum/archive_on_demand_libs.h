// libxml2 and libcrypto serve two units only (the xar reader; the xar checksums and the mtree
// writer's digests), yet a program linked with them pays for loading and relocating them, and
// the ICU libraries libxml2 pulls in, on every run: several times what a short run costs
// otherwise. So they are opened on first use, by the soname of the library the build's headers
// belong to (chosen when the build is configured, never from the environment), and their
// functions are typed from those headers so that a signature that does not match fails to
// compile. A program that never reads xar nor asks for digests never loads either.
#ifndef KESTRUM_ON_DEMAND_LIBS_H_INCLUDED
#define KESTRUM_ON_DEMAND_LIBS_H_INCLUDED

#include <memory>

#include <libxml/xmlreader.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

struct archive;

namespace kestrum {

// The members carry the functions' own names so that calls read as they would when linked.
struct xml2_functions {
    decltype(&::xmlReaderForIO) xmlReaderForIO = nullptr;
    decltype(&::xmlFreeTextReader) xmlFreeTextReader = nullptr;
    decltype(&::xmlTextReaderSetErrorHandler) xmlTextReaderSetErrorHandler = nullptr;
    decltype(&::xmlTextReaderRead) xmlTextReaderRead = nullptr;
    decltype(&::xmlTextReaderNodeType) xmlTextReaderNodeType = nullptr;
    decltype(&::xmlTextReaderConstLocalName) xmlTextReaderConstLocalName = nullptr;
    decltype(&::xmlTextReaderConstValue) xmlTextReaderConstValue = nullptr;
    decltype(&::xmlTextReaderIsEmptyElement) xmlTextReaderIsEmptyElement = nullptr;
    decltype(&::xmlTextReaderMoveToFirstAttribute) xmlTextReaderMoveToFirstAttribute = nullptr;
    decltype(&::xmlTextReaderMoveToNextAttribute) xmlTextReaderMoveToNextAttribute = nullptr;
    decltype(&::xmlTextReaderMoveToElement) xmlTextReaderMoveToElement = nullptr;
};

struct crypto_functions {
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
    decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
    decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
    decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
    decltype(&::EVP_md5) EVP_md5 = nullptr;
    decltype(&::EVP_sha1) EVP_sha1 = nullptr;
    decltype(&::EVP_get_digestbyname) EVP_get_digestbyname = nullptr;
    decltype(&::OSSL_PROVIDER_load) OSSL_PROVIDER_load = nullptr;
};

// The library's functions, loaded by the first call in the process (from any thread; later
// calls give the same answer). When it cannot be loaded: null, and the handle's error says
// "<feature> needs <library>, which could not be loaded: <the loader's reason>".
const xml2_functions *xml2_library(archive *a, const char *feature) noexcept;
const crypto_functions *crypto_library(archive *a, const char *feature) noexcept;

// Owners for what those libraries allocate; each remembers the function that frees it.
struct xml_text_reader_deleter {
    decltype(&::xmlFreeTextReader) free = nullptr;
    void operator()(xmlTextReaderPtr r) const noexcept { free(r); }
};
using xml_text_reader_ptr = std::unique_ptr<xmlTextReader, xml_text_reader_deleter>;

struct evp_md_ctx_deleter {
    decltype(&::EVP_MD_CTX_free) free = nullptr;
    void operator()(EVP_MD_CTX *c) const noexcept { free(c); }
};
using evp_md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, evp_md_ctx_deleter>;

inline evp_md_ctx_ptr new_md_ctx(const crypto_functions &c) noexcept {
    return evp_md_ctx_ptr(c.EVP_MD_CTX_new(), evp_md_ctx_deleter{c.EVP_MD_CTX_free});
}

// For tests only: the next load of the library opens `soname` (null: the build's again) as if
// nothing had been loaded yet. There is deliberately no other way to change what is opened.
enum class on_demand_library { xml2, crypto };
void on_demand_soname_for_tests(on_demand_library which, const char *soname) noexcept;

}  // namespace kestrum

#endif
