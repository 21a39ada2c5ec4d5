#pragma once
// The settings enumerations: closed sets of lower-case words. In memory a value is the index of its
// word; in the file it is the word. The word lists are the only text form, for reading and writing.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>

namespace qm::config {

enum class GpuMode : std::uint8_t { Lean, Default };
enum class Theme : std::uint8_t { System, Light, Dark };
enum class WindowBackend : std::uint8_t { X11, Wayland, Auto };
enum class EscHides : std::uint8_t { IdleShell, Never, Always };
enum class TerminalPalette : std::uint8_t { Dark, Light, FollowTheme };
enum class Osc52 : std::uint8_t { Off, Write, ReadWrite };
enum class CursorShape : std::uint8_t { Block, Beam, Underline };
enum class Cleanup : std::uint8_t { Raw, Lite };
enum class PasteMethod : std::uint8_t { Auto, Portal, Xtest, Clipboard };
enum class PasteCombo : std::uint8_t { CtrlV, CtrlShiftV };
enum class OrbVisible : std::uint8_t { WhileDictating, Always, Never };
enum class Corner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };
enum class AgentMode : std::uint8_t { Watch, Ask, Trusted };
enum class ContextCapture : std::uint8_t { Off, Title, TitleAndScreenshot };
enum class KelvaneInject : std::uint8_t { All, Agents, None };
enum class AccountMode : std::uint8_t { Required, Off };

// The word list of each enumeration, in index order.
template <class E>
struct EnumWords;

#define QM_ENUM_WORDS(E, ...)                                          \
  template <>                                                          \
  struct EnumWords<E> {                                                \
    static constexpr std::array<std::string_view, std::size(            \
        std::initializer_list<std::string_view>{__VA_ARGS__})> words{__VA_ARGS__}; \
  };

QM_ENUM_WORDS(GpuMode, "lean", "default")
QM_ENUM_WORDS(Theme, "system", "light", "dark")
QM_ENUM_WORDS(WindowBackend, "x11", "wayland", "auto")
QM_ENUM_WORDS(EscHides, "idle-shell", "never", "always")
QM_ENUM_WORDS(TerminalPalette, "dark", "light", "follow-theme")
QM_ENUM_WORDS(Osc52, "off", "write", "read-write")
QM_ENUM_WORDS(CursorShape, "block", "beam", "underline")
QM_ENUM_WORDS(Cleanup, "raw", "lite")
QM_ENUM_WORDS(PasteMethod, "auto", "portal", "xtest", "clipboard")
QM_ENUM_WORDS(PasteCombo, "ctrl-v", "ctrl-shift-v")
QM_ENUM_WORDS(OrbVisible, "while-dictating", "always", "never")
QM_ENUM_WORDS(Corner, "top-left", "top-right", "bottom-left", "bottom-right")
QM_ENUM_WORDS(AgentMode, "watch", "ask", "trusted")
QM_ENUM_WORDS(ContextCapture, "off", "title", "title-and-screenshot")
QM_ENUM_WORDS(KelvaneInject, "all", "agents", "none")
QM_ENUM_WORDS(AccountMode, "required", "off")

#undef QM_ENUM_WORDS

template <class E>
concept SettingsEnum = requires { EnumWords<E>::words; };

template <SettingsEnum E>
constexpr std::span<const std::string_view> enum_words() {
  return EnumWords<E>::words;
}

template <SettingsEnum E>
constexpr std::string_view enum_word(E value) {
  return EnumWords<E>::words[static_cast<std::size_t>(value)];
}

}  // namespace qm::config
