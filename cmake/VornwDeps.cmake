# Every external library of the tree, found once. Targets are named vornw::<lib>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(X11 REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(WEBKIT_EXT IMPORTED_TARGET webkit2gtk-web-extension-4.1)
pkg_check_modules(BROTLI IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LIBZIP IMPORTED_TARGET libzip)
pkg_check_modules(TINYXML IMPORTED_TARGET tinyxml)

# Debian's cpp-httplib is a header plus a compiled library, built with OpenSSL,
# zlib and Brotli support; its pkg-config file carries the matching defines.
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
if(HTTPLIB_FOUND AND NOT TARGET vornw::httplib)
  add_library(vornw::httplib INTERFACE IMPORTED)
  target_link_libraries(vornw::httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
