#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ZuShared/object/NChar.h"
#include "ZuShared/object/NSmartPtr.h"

class NObject;
class NString;

// Where the formatter writes. The engine hands over literal runs, converted
// text, padding and object descriptions; a sink stores them as it likes
// (UTF-16 units in a mutable string, UTF-8 bytes in a buffer, a text output).
class NFormatSink {
public:
    virtual ~NFormatSink() = default;
    virtual void writeUnits(const NChar* units, size_t count) = 0;
    // Well-formed UTF-8: the engine cuts a literal run of an 8-bit format at
    // the first byte that does not begin a complete sequence, and drops a %s
    // argument that is not UTF-8.
    virtual void writeUTF8(const uint8_t* bytes, size_t count) = 0;
    // ASCII only (numbers, "(null)").
    virtual void writeASCII(const char* text, size_t count) = 0;
    virtual void writeRepeated(NChar unit, size_t count) = 0;
    virtual void writeString(NString* string) = 0;
    // Around the writes of one conversion ("%%" and dropped ones aside),
    // `conversion` its letter ('d', 's', 'N', ...): a sink that treats the
    // values of arguments apart from the format's own text (the logger
    // escapes their control characters and knows where each value is)
    // tells them here.
    virtual void beginConversion(char conversion) { (void)conversion; }
    virtual void endConversion() { }
    // After the last write of one format call.
    virtual void endFormat() { }
};

// One argument of the array-driven entry: the formatter takes from it only
// what its kind gives, and a conversion whose kind does not match, or that
// runs past the last argument, gets zero or null. Arbitrary format strings
// can thus be formatted safely (fuzzing, tests).
struct NFormatArgument {
    enum Kind : uint8_t {
        kInteger,   // %d %i %u %x %X %o %b %c %C, also %p
        kReal,      // %f %e %E %g %G
        kCString,   // %s: zero-terminated UTF-8
        kUnits,     // %S %ls: zero-terminated UTF-16
        kObject,    // %N %O %n %@
        kPointer,   // %p
    };
    Kind kind;
    union {
        int64_t integer;
        double real;
        const char* cString;
        const NChar* units;
        NObject* object;
        const void* pointer;
    };

    static NFormatArgument withInteger(int64_t value)
    {
        NFormatArgument argument { kInteger, {} };
        argument.integer = value;
        return argument;
    }
    static NFormatArgument withReal(double value)
    {
        NFormatArgument argument { kReal, {} };
        argument.real = value;
        return argument;
    }
    static NFormatArgument withCString(const char* value)
    {
        NFormatArgument argument { kCString, {} };
        argument.cString = value;
        return argument;
    }
    static NFormatArgument withUnits(const NChar* value)
    {
        NFormatArgument argument { kUnits, {} };
        argument.units = value;
        return argument;
    }
    static NFormatArgument withObject(NObject* value)
    {
        NFormatArgument argument { kObject, {} };
        argument.object = value;
        return argument;
    }
    static NFormatArgument withPointer(const void* value)
    {
        NFormatArgument argument { kPointer, {} };
        argument.pointer = value;
        return argument;
    }
};

template<typename T>
struct NFormatIsHolder : std::false_type {
};
template<typename T>
struct NFormatIsHolder<NSmartPtr<T>> : std::true_type {
};

// What the variadic format entry points hand on for one argument: a holder's
// object (a holder itself would reach the C variable argument list as a
// class object, which GCC accepts silently and which then reads garbage),
// an array as a pointer, any other plain value as it is. Class objects such
// as std::string are refused at compile time.
template<typename T>
constexpr auto NFormatPass(const T& value)
{
    if constexpr (NFormatIsHolder<T>::value) {
        return value.get();
    } else if constexpr (std::is_array_v<T>) {
        return static_cast<const std::remove_extent_t<T>*>(value);
    } else {
        static_assert(std::is_trivially_copyable_v<T> && !std::is_class_v<T>,
            "a format argument must be a number, a pointer or a holder (pass c_str() for a std::string)");
        return value;
    }
}

// The system's printf-style formatter. A specification is "%", then flags
// (" " 8: space before non-negative numbers, "+" 4: plus, "-" 2, "0" 1: zero
// padding), a width (only after "1"-"9", up to ten digits), a precision ("."
// and up to ten digits), a length modifier, and the conversion:
//
//   %%            "%"
//   %d %i         int; 64-bit with l, ll, z, j or t
//   %u %x %X %o %b  unsigned: decimal, hex, HEX, octal, binary (no prefix)
//   %p            pointer, lower-case hex, no "0x"
//   %c            int: its low byte as U+0000-U+00FF
//   %C            int: its low 16 bits as one UTF-16 unit
//   %s            zero-terminated UTF-8 (printed whole or not at all); with l,
//                 zero-terminated UTF-16 as %S
//   %S            zero-terminated UTF-16
//   %f            double, fixed point, precision 6 unless given
//   %e %E %g %G   double, as the C library prints them
//   %N %O %n %@   an NObject's description; "(null)" for null
//
// "h" and "hh" are read and ignored. Width and flags apply to the numbers and
// to %s and %S (strings pad with spaces, on the right with "-"); "-" does not
// left-justify numbers but stops zero padding; a sign flag applies to every
// integer conversion. Precision applies to %f, %e, %E, %g and %G only. Any
// other conversion character is dropped with its specification and takes no
// argument. A null %s or %S prints nothing. Widths above kMaxWidth are cut to
// it. The answer is the number of conversions made (%% included).
class NStringFormatEngine {
public:
    static constexpr uint32_t kMaxWidth = 4096;

    // A UTF-8 format of `length` bytes (or up to a zero byte).
    static int formatUTF8(NFormatSink& sink, const char* format, size_t length, va_list arguments);
    // A UTF-16 format of `length` units (or up to a zero unit).
    static int formatUnits(NFormatSink& sink, const NChar* format, size_t length, va_list arguments);

    // The same over an argument array instead of a va_list.
    static int formatUTF8WithArguments(NFormatSink& sink, const char* format, size_t length,
        const NFormatArgument* arguments, size_t argumentCount);
    static int formatUnitsWithArguments(NFormatSink& sink, const NChar* format, size_t length,
        const NFormatArgument* arguments, size_t argumentCount);
};
