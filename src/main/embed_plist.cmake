# Turns the configured property list into a C++ source that places its bytes, unchanged and
# without a terminating NUL, in a section of their own: __TEXT,__info_plist on macOS, where the
# system looks for it, and __info_plist on ELF.
file(READ "${PLIST}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${PLIST}; do not edit.
#if defined(__APPLE__)
#define QUORVIN_PLIST_SECTION \"__TEXT,__info_plist\"
#else
#define QUORVIN_PLIST_SECTION \"__info_plist\"
#endif
extern const unsigned char quorvin_info_plist[];
__attribute__((section(QUORVIN_PLIST_SECTION), used)) const unsigned char quorvin_info_plist[] = {${bytes}};
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
