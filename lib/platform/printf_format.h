// The attribute that printf-style declarations carry, so that the compiler
// checks their arguments. mingw-w64 formats with its own C99 printf
// (__USE_MINGW_ANSI_STDIO), which is gnu_printf to the compiler; there plain
// printf would mean the Microsoft runtime's conversions. clang knows no
// gnu_printf and checks its printf by the C99 conversions, which is the same.
#pragma once

#if defined(__MINGW32__) && !defined(__clang__)
#define ZELK_PRINTF(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#else
#define ZELK_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#endif
