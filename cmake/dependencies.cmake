# Every system library comes from Debian (scripts/packages.txt); nothing is downloaded here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Regular expressions over outside text (web pages, tool output, model input, file contents):
# RE2, linear in the length of the text. PCRE2 only where a pattern needs what RE2 lacks and the
# search has explicit match and depth limits.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# CommonMark for the terminal UI's Markdown; its HTML renderer only for the benchmark.
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(MD4C_HTML IMPORTED_TARGET md4c-html)
# libcurl (libcurl4-openssl-dev): only its headers at build time. qorva-egress opens the library
# with dlopen at the first request or URL parse, so its dozen dependencies cost nothing at start.
find_package(CURL REQUIRED)
add_library(qorva_curl_headers INTERFACE)
target_include_directories(qorva_curl_headers SYSTEM INTERFACE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
# CLI11 (libcli11-dev) is header-only and included by qorva-cli's command-line .cpp alone.
find_package(CLI11 REQUIRED)
# toml++ (libtomlplusplus-dev) is compiled once inside qorva-config, whose toml_impl.cpp defines
# TOML_IMPLEMENTATION; the Debian shared library is not used. Only qorva-config's .cpp files
# include toml++ (no exceptions, no formatters: our own writer emits TOML).
find_package(tomlplusplus 3.3 REQUIRED)
add_library(qorva_tomlplusplus INTERFACE)
target_include_directories(qorva_tomlplusplus SYSTEM INTERFACE
  $<TARGET_PROPERTY:tomlplusplus::tomlplusplus,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(qorva_tomlplusplus INTERFACE TOML_HEADER_ONLY=0 TOML_EXCEPTIONS=0
  TOML_ENABLE_FORMATTERS=0)
# The keyring backend of the credentials store (qorva-config): the Secret Service through
# libsecret (libsecret-1-dev). Only its headers are used at build time: the library and its GLib
# stack are opened with dlopen at the first keyring operation, so they cost nothing at start.
pkg_check_modules(SECRET REQUIRED libsecret-1)
add_library(qorva_libsecret_headers INTERFACE)
target_include_directories(qorva_libsecret_headers SYSTEM INTERFACE ${SECRET_INCLUDE_DIRS})
# ALSA (libasound2-dev) for voice mode's microphone: only its headers; libasound is opened with
# dlopen when the start-up probe first looks for an input device.
pkg_check_modules(ALSA REQUIRED alsa)
add_library(qorva_alsa_headers INTERFACE)
target_include_directories(qorva_alsa_headers SYSTEM INTERFACE ${ALSA_INCLUDE_DIRS})
# The legacy YAML configuration reader (qorva-config only; never in a public header).
find_package(yaml-cpp REQUIRED)
# libyaml (libyaml-dev): the syntax check every YAML text passes before yaml-cpp sees it.
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
# RS256 signing of the Vertex AI service-account assertion (qorva-providers; libssl-dev), and TLS
# of the WebSocket client (qorva-egress).
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
# CRC-32 of AWS event-stream frames (qorva-providers only; zlib1g-dev).
find_package(ZLIB REQUIRED)
# Registrable domains (public suffix list, libpsl-dev) and IDNA host mapping (libidn2-dev) of the
# egress guard, URL safety and the website policy (qorva-egress only).
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# The HTTP server support component (qorva-server): Boost.Asio and Boost.Beast, header-only, from
# libboost1.81-dev (not the default libboost-dev, whose 1.74 headers conflict with it).
find_package(Boost 1.81 REQUIRED CONFIG)
# HTTP/2 framing, HPACK and flow control of the same servers (libnghttp2-dev; a small library
# with no dependencies of its own).
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# The memory store's databases (libsqlite3-dev, through the C API; sqlite-vec is loaded at run
# time).
find_package(SQLite3 REQUIRED)
# Document libraries of the file tools (qorva-tools). Only their headers are used at build time:
# the libraries are opened with dlopen at a call's first use, so a run that never reads a PDF, a
# mail or an archive never loads them (libarchive-dev, libgmime-3.0-dev, libxml2-dev). poppler-cpp
# is C++; the module qorva-pdf-poppler, linked against it, gives it a C face and is what the PDF
# tool opens (libpoppler-cpp-dev).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
add_library(qorva_document_headers INTERFACE)
target_include_directories(qorva_document_headers SYSTEM INTERFACE
  ${LIBARCHIVE_INCLUDE_DIRS} ${GMIME_INCLUDE_DIRS} ${LIBXML2_INCLUDE_DIRS})
target_link_libraries(qorva_document_headers INTERFACE ${CMAKE_DL_LIBS})

# The PostgreSQL schema backend (qorva-agent): libpq's header only; libpq5 is opened with dlopen at
# the first use, so a run without a connection string never loads it (libpq-dev).
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
add_library(qorva_libpq_headers INTERFACE)
target_include_directories(qorva_libpq_headers SYSTEM INTERFACE ${LIBPQ_INCLUDE_DIRS})
target_link_libraries(qorva_libpq_headers INTERFACE ${CMAKE_DL_LIBS})

# Computer use on X11 (qorva-cua): the headers of libX11, libXtst and libXext (libx11-dev,
# libxtst-dev, libxext-dev) only; those libraries and libtesseract (libtesseract5, with the data of
# tesseract-ocr-eng; its C interface is declared in qorva-cua) are opened with dlopen at the first
# computer-use call. PNG through stb (libstb-dev, compiled in).
pkg_check_modules(X11_HEADERS REQUIRED x11 xtst xext)
add_library(qorva_x11_headers INTERFACE)
target_include_directories(qorva_x11_headers SYSTEM INTERFACE ${X11_HEADERS_INCLUDE_DIRS})
