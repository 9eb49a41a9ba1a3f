/*
 * Maps the compiler's predefined target macros to the operating-system and architecture names used
 * by the program. Only Linux compiles, and an unlisted processor stops the build with an error.
 * The branch order matters: the specific macros are tested first, so the first matching branch
 * picks the name.
 */
#pragma once

// The build target's names in the lower-case scheme the Agency and package metadata use.
namespace app {

#if defined(__linux__)
inline constexpr const char* ControllerOS = "linux";
#else
#error "only Linux builds are supported"
#endif

#if defined(__x86_64__)
inline constexpr const char* ControllerARCH = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* ControllerARCH = "arm64";
#elif defined(__i386__)
inline constexpr const char* ControllerARCH = "386";
#elif defined(__arm__)
inline constexpr const char* ControllerARCH = "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
// This is checked before the plain ppc64 branch because __powerpc64__ is defined for both byte
// orders. The little-endian mips branches below come first for the same reason.
inline constexpr const char* ControllerARCH = "ppc64le";
#elif defined(__powerpc64__)
inline constexpr const char* ControllerARCH = "ppc64";
#elif defined(__s390x__)
inline constexpr const char* ControllerARCH = "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr const char* ControllerARCH = "riscv64";
#elif defined(__loongarch64)
inline constexpr const char* ControllerARCH = "loong64";
#elif defined(__mips64) && defined(__MIPSEL__)
inline constexpr const char* ControllerARCH = "mips64le";
#elif defined(__mips64)
inline constexpr const char* ControllerARCH = "mips64";
#elif defined(__mips__) && defined(__MIPSEL__)
inline constexpr const char* ControllerARCH = "mipsle";
#elif defined(__mips__)
inline constexpr const char* ControllerARCH = "mips";
#else
#error "unknown processor architecture"
#endif

}  // namespace app
