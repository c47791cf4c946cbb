#pragma once

#include <juce_core/juce_core.h>

// Text rules that must not follow the process's locale: hosts call setlocale (LC_ALL, "") and a
// Turkish locale folds "I" to a dotless "ı", which JUCE's case-insensitive comparisons follow.
// Extensions, URL schemes and protocol words are ASCII: fold and trim ASCII only. Any thread.
namespace Quillotron::ascii
{
constexpr juce::juce_wchar toLower (juce::juce_wchar c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
constexpr juce::juce_wchar toUpper (juce::juce_wchar c) noexcept { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
constexpr bool isSpace (juce::juce_wchar c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }
constexpr bool isDigit (juce::juce_wchar c) noexcept { return c >= '0' && c <= '9'; }

template <typename Fold>
juce::String mapped (const juce::String& text, Fold fold)
{
    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        result += juce::String::charToString (fold (p.getAndAdvance()));
    return result;
}

inline juce::String toLower (const juce::String& text) { return mapped (text, [] (juce::juce_wchar c) { return toLower (c); }); }
inline juce::String toUpper (const juce::String& text) { return mapped (text, [] (juce::juce_wchar c) { return toUpper (c); }); }

inline bool equalsIgnoreCase (const juce::String& a, const juce::String& b) noexcept
{
    auto p = a.getCharPointer(), q = b.getCharPointer();
    for (;; ++p, ++q)
    {
        if (toLower (*p) != toLower (*q))
            return false;
        if (p.isEmpty())
            return true;
    }
}

inline bool startsWithIgnoreCase (const juce::String& text, const juce::String& prefix) noexcept
{
    auto p = text.getCharPointer();
    for (auto q = prefix.getCharPointer(); ! q.isEmpty(); ++p, ++q)
        if (p.isEmpty() || toLower (*p) != toLower (*q))
            return false;
    return true;
}

inline juce::String trim (const juce::String& text)
{
    auto start = text.getCharPointer();
    while (isSpace (*start))
        ++start;
    auto end = start.findTerminatingNull();
    for (auto last = end; end > start && isSpace (*--last);)
        end = last;
    return juce::String (start, end);
}
} // namespace Quillotron::ascii
