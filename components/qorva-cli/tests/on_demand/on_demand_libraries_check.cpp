// The program's stand-ins for the libraries it opens at their first call
// (main/on_demand_libraries.cpp), linked here as in the program: without any of those libraries.
// Each case runs in a fresh process of this program, which has loaded none of them yet.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <idn2.h>
#include <libpsl.h>
#include <md4c.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

bool loaded(const char* soname) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking does not
    // load it. A handle that is returned counts as one more reference, which dlclose gives back.
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        // Room for two digits and the terminating zero. "%02x" keeps the leading zero, so the byte
        // 10 becomes "0a" and each byte takes exactly two characters.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

/// Runs `body` in a new process of this program (the death tests' "threadsafe" style starts the
/// executable again); `body` returns what went wrong, or nothing.
void in_fresh_process(const std::function<std::string()>& body) {
    // In this style the child runs the test again from its start and enters only the death test it
    // was started for. Bodies of earlier cases are skipped there, so they cannot have loaded a
    // library.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body's message goes to stderr, where the failure report picks it up. _Exit runs no exit
    // handlers and need not flush streams, hence the fflush before it.
    EXPECT_EXIT(
        {
            const std::string wrong = body();
            if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());
            std::fflush(stderr);
            std::_Exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct Case {
    const char* name;
    std::vector<const char*> opens;      ///< loaded by the call, none of them before
    std::vector<const char*> leaves_out; ///< still not loaded after it
    std::function<std::string()> call;   ///< what went wrong, or nothing
};

TEST(OnDemandLibraries, EachLibraryIsOpenedByItsFirstCallAndAnswersAsItself) {
    const std::vector<Case> cases = {
        {"SHA-256", {"libcrypto.so.3"}, {"libssl.so.3"}, [] {
             // An array of characters and not a string literal, so sizeof is 3 and no terminating
             // zero is hashed.
             const unsigned char abc[] = {'a', 'b', 'c'};
             unsigned char digest[SHA256_DIGEST_LENGTH];
             SHA256(abc, sizeof abc, digest);
             const std::string got = hex(digest, sizeof digest);
             return got == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                        ? std::string() : "SHA256 gave " + got;
         }},
        {"HMAC-SHA-256", {"libcrypto.so.3"}, {"libssl.so.3"}, [] {
             const std::string key = "Jefe";
             const std::string data = "what do ya want for nothing?";
             unsigned char mac[EVP_MAX_MD_SIZE];
             unsigned int size = 0;
             // The buffer has room for the largest digest, and HMAC reports the length it used.
             // Only that many bytes are compared: 32 for SHA-256, or 64 hex digits.
             HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size);
             const std::string got = hex(mac, size);
             return got == "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"
                        ? std::string() : "HMAC gave " + got;
         }},
        {"TLS context", {"libssl.so.3", "libcrypto.so.3"}, {}, [] {
             SSL_CTX* context = SSL_CTX_new(TLS_client_method());
             if (context == nullptr) return std::string("no TLS context");
             const bool paths = SSL_CTX_set_default_verify_paths(context) == 1;
             SSL_CTX_free(context);
             return paths ? std::string() : std::string("no default verify paths");
         }},
        {"IDNA", {"libidn2.so.0"}, {"libpsl.so.5"}, [] {
             char* ascii = nullptr;
             // The literal is split after the two bytes of "ü" because a hex escape takes in all
             // hex digits that follow, and the "c" of "cher" is one.
             const int rc = idn2_to_ascii_8z("b\xc3\xbc" "cher.example", &ascii, IDN2_NONTRANSITIONAL);
             // The pointer stays null if the conversion gives no result, and a string cannot be
             // built from null. The text is copied before the buffer is freed.
             const std::string got = ascii != nullptr ? ascii : "";
             idn2_free(ascii);
             return rc == IDN2_OK && got == "xn--bcher-kva.example" ? std::string()
                                                                     : "idn2_to_ascii_8z gave " + got;
         }},
        {"public suffixes", {"libpsl.so.5"}, {"libssl.so.3", "libcrypto.so.3"}, [] {
             const psl_ctx_t* latest = psl_latest(nullptr);
             // Falls back to the list compiled into the library when no newer one can be loaded.
             const psl_ctx_t* context = latest != nullptr ? latest : psl_builtin();
             if (context == nullptr) return std::string("no public suffix list");
             // "co.uk" is itself a public suffix, so the registrable domain is that suffix and one
             // more label: "example.co.uk".
             const char* domain = psl_registrable_domain(context, "www.example.co.uk");
             const std::string got = domain != nullptr ? domain : "";
             return got == "example.co.uk" ? std::string() : "psl_registrable_domain gave " + got;
         }},
        {"Markdown", {"libmd4c.so.0"}, {}, [] {
             struct Seen {
                 int headings = 0;
                 std::string text;
             } seen;
             // Zeroes the fields not set below. The callbacks capture nothing, because md4c takes
             // plain function pointers; their state travels through the user pointer.
             MD_PARSER parser{};
             parser.enter_block = [](MD_BLOCKTYPE type, void*, void* user) {
                 if (type == MD_BLOCK_H) ++static_cast<Seen*>(user)->headings;
                 return 0;
             };
             // A nonzero result from a callback would stop the parse, so those with nothing to
             // record still return 0.
             parser.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
             parser.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
             parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
             parser.text = [](MD_TEXTTYPE, const MD_CHAR* text, MD_SIZE size, void* user) {
                 static_cast<Seen*>(user)->text.append(text, size);
                 return 0;
             };
             const std::string source = "# Title\n\nbody\n";
             const int rc = md_parse(source.data(), static_cast<MD_SIZE>(source.size()), &parser, &seen);
             // The text pieces are appended without separators, so the heading "Title" and the
             // paragraph "body" become "Titlebody".
             return rc == 0 && seen.headings == 1 && seen.text == "Titlebody"
                        ? std::string() : "md_parse saw " + seen.text;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        in_fresh_process([&c]() -> std::string {
            for (const char* soname : c.opens)
                if (loaded(soname)) return std::string(soname) + " was loaded before the first call";
            // The call's own error comes first, since a wrong answer says more than the list of
            // loaded libraries.
            if (auto wrong = c.call(); !wrong.empty()) return wrong;
            for (const char* soname : c.opens)
                if (!loaded(soname)) return std::string(soname) + " was not loaded by the call";
            for (const char* soname : c.leaves_out)
                if (loaded(soname)) return std::string(soname) + " was loaded although not called";
            return {};
        });
    }
}

TEST(OnDemandLibraries, ErrorQueuesAndThreadStateOfAnUnloadedLibcryptoAreLeftAlone) {
    in_fresh_process([]() -> std::string {
        // Before libcrypto is loaded there can be no queued errors and no thread state, so these
        // calls have nothing to do and must not load it.
        ERR_clear_error();
        if (ERR_get_error() != 0) return "an error was queued";
        OPENSSL_thread_stop();
        if (loaded("libcrypto.so.3")) return "libcrypto was loaded for nothing";
        // Once loaded, the same calls reach the library's own queue.
        unsigned char digest[SHA256_DIGEST_LENGTH];
        // Hashes zero bytes just to load libcrypto; the digest is not looked at.
        SHA256(reinterpret_cast<const unsigned char*>(""), 0, digest);
        SSL_CTX* context = SSL_CTX_new(nullptr); // refused: queues an error
        if (context != nullptr) return "a context without a method";
        // ERR_get_error also removes the entry it returns. The refusal may have queued more than
        // one, so the queue is cleared before it is expected to be empty.
        if (ERR_get_error() == 0) return "the refusal queued no error";
        ERR_clear_error();
        if (ERR_get_error() != 0) return "the queue was not cleared";
        OPENSSL_thread_stop();
        return {};
    });
}

} // namespace
