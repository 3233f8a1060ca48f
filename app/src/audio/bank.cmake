# The piano bank code's build needs: OpenSSL (SHA-256 through EVP), vorbisfile
# (attack prefixes), nlohmann-json (reports), and the sizes and digests of the
# legal texts in resources/legal, computed here so that editing a text
# re-pins it.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CORVINA_APP_VORBISFILE REQUIRED IMPORTED_TARGET vorbisfile)

set(CORVINA_LEGAL_DIR ${PROJECT_SOURCE_DIR}/resources/legal)
set(legal_texts NOTICE LICENSE-CC-BY-3.0.txt README)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CORVINA_LEGAL_DIR}/NOTICE ${CORVINA_LEGAL_DIR}/LICENSE-CC-BY-3.0.txt ${CORVINA_LEGAL_DIR}/README)
file(SIZE ${CORVINA_LEGAL_DIR}/NOTICE CORVINA_NOTICE_BYTES)
file(SHA256 ${CORVINA_LEGAL_DIR}/NOTICE CORVINA_NOTICE_SHA256)
file(SIZE ${CORVINA_LEGAL_DIR}/LICENSE-CC-BY-3.0.txt CORVINA_LEGAL_CODE_BYTES)
file(SHA256 ${CORVINA_LEGAL_DIR}/LICENSE-CC-BY-3.0.txt CORVINA_LEGAL_CODE_SHA256)
file(SIZE ${CORVINA_LEGAL_DIR}/README CORVINA_EVIDENCE_BYTES)
file(SHA256 ${CORVINA_LEGAL_DIR}/README CORVINA_EVIDENCE_SHA256)
set(CORVINA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/legal_pins.hpp.in ${CORVINA_GENERATED_DIR}/audio/legal_pins.hpp @ONLY)

target_include_directories(corvina-app PUBLIC ${CORVINA_GENERATED_DIR})
target_link_libraries(corvina-app PUBLIC OpenSSL::Crypto nlohmann_json::nlohmann_json PkgConfig::CORVINA_APP_VORBISFILE)
