# Compiles the page folder src-ui/ into orvex_core: a small generator built
# here compresses every file (Brotli) and hashes the scripts into one C++ source.
add_executable(orvex_asset_embedder ${CMAKE_SOURCE_DIR}/cmake/asset_embedder.cpp)
target_link_libraries(orvex_asset_embedder PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)

file(GLOB_RECURSE ORVEX_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src-ui/*)
set(ORVEX_EMBEDDED_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${ORVEX_EMBEDDED_SOURCE}
  COMMAND orvex_asset_embedder ${CMAKE_SOURCE_DIR}/src-ui ${ORVEX_EMBEDDED_SOURCE}
  DEPENDS orvex_asset_embedder ${ORVEX_PAGE_FILES}
  COMMENT "Embedding the page files of src-ui/"
  VERBATIM)
target_sources(orvex_core PRIVATE ${ORVEX_EMBEDDED_SOURCE})
