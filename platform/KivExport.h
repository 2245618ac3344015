// Export macro of the kiv shared library: one macro on every public class,
// record and function. Symbols are hidden by default.
#pragma once

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(KIV_BUILDING_LIBRARY)
#define KIV_API __declspec(dllexport)
#elif defined(KIV_STATIC)
#define KIV_API
#else
#define KIV_API __declspec(dllimport)
#endif
#else
#define KIV_API __attribute__((visibility("default")))
#endif
