/*
 * Each enumeration is stored as a uint8_t whose value is the position of its word in the matching
 * array, so an enumerator and its word must sit at the same index. Reordering either side, or
 * adding to only one, changes what existing files mean. An identifier ends in an underscore where
 * the word is a C++ keyword, and uses underscores where the word has hyphens. QM_ENUM_WORDS pairs
 * each enumeration with its array, while AgentMode comes ready-made from the base library and gets
 * no list here.
 */
#pragma once
// The settings enumerations: closed sets of lower-case words. In memory a value is the index of its
// word; in the file it is the word. The word lists are the only text form, for reading and writing.

#include <cstdint>
#include <string_view>

#include "qm-base/agent_mode.hpp"
#include "qm-base/enum_words.hpp"

namespace qm::config {

// default_ is index 1 and is written as "default".
enum class GpuMode : std::uint8_t { lean, default_ };
enum class Theme : std::uint8_t { system, light, dark };
enum class WindowBackend : std::uint8_t { x11, wayland, auto_ };
enum class EscHides : std::uint8_t { idle_shell, never, always };
enum class TerminalPalette : std::uint8_t { dark, light, follow_theme };
enum class Osc52 : std::uint8_t { off, write, read_write };
enum class CursorShape : std::uint8_t { block, beam, underline };
enum class Cleanup : std::uint8_t { raw, lite };
// auto_ is index 0, so the word "auto" is both the first entry and the default paste method.
enum class PasteMethod : std::uint8_t { auto_, portal, xtest, clipboard };
enum class PasteCombo : std::uint8_t { ctrl_v, ctrl_shift_v };
enum class OrbVisible : std::uint8_t { while_dictating, always, never };
enum class Corner : std::uint8_t { top_left, top_right, bottom_left, bottom_right };
using AgentMode = qm::base::AgentMode;
enum class ContextCapture : std::uint8_t { off, title, title_and_screenshot };
enum class KelvaneInject : std::uint8_t { all, agents, none };
// required is 0 and off is 1, and HubSettings starts at off.
enum class AccountMode : std::uint8_t { required, off };

// This array and every one after it must have exactly as many words as its enumeration has values;
// Corner, for example, has four of each.
inline constexpr std::string_view kGpuModeWords[] = {"lean", "default"};
inline constexpr std::string_view kThemeWords[] = {"system", "light", "dark"};
inline constexpr std::string_view kWindowBackendWords[] = {"x11", "wayland", "auto"};
inline constexpr std::string_view kEscHidesWords[] = {"idle-shell", "never", "always"};
inline constexpr std::string_view kTerminalPaletteWords[] = {"dark", "light", "follow-theme"};
inline constexpr std::string_view kOsc52Words[] = {"off", "write", "read-write"};
inline constexpr std::string_view kCursorShapeWords[] = {"block", "beam", "underline"};
inline constexpr std::string_view kCleanupWords[] = {"raw", "lite"};
inline constexpr std::string_view kPasteMethodWords[] = {"auto", "portal", "xtest", "clipboard"};
inline constexpr std::string_view kPasteComboWords[] = {"ctrl-v", "ctrl-shift-v"};
inline constexpr std::string_view kOrbVisibleWords[] = {"while-dictating", "always", "never"};
inline constexpr std::string_view kCornerWords[] = {"top-left", "top-right", "bottom-left", "bottom-right"};
inline constexpr std::string_view kContextCaptureWords[] = {"off", "title", "title-and-screenshot"};
inline constexpr std::string_view kKelvaneInjectWords[] = {"all", "agents", "none"};
inline constexpr std::string_view kAccountModeWords[] = {"required", "off"};

QM_ENUM_WORDS(GpuMode, kGpuModeWords)
QM_ENUM_WORDS(Theme, kThemeWords)
QM_ENUM_WORDS(WindowBackend, kWindowBackendWords)
QM_ENUM_WORDS(EscHides, kEscHidesWords)
QM_ENUM_WORDS(TerminalPalette, kTerminalPaletteWords)
QM_ENUM_WORDS(Osc52, kOsc52Words)
QM_ENUM_WORDS(CursorShape, kCursorShapeWords)
QM_ENUM_WORDS(Cleanup, kCleanupWords)
QM_ENUM_WORDS(PasteMethod, kPasteMethodWords)
QM_ENUM_WORDS(PasteCombo, kPasteComboWords)
QM_ENUM_WORDS(OrbVisible, kOrbVisibleWords)
QM_ENUM_WORDS(Corner, kCornerWords)
QM_ENUM_WORDS(ContextCapture, kContextCaptureWords)
QM_ENUM_WORDS(KelvaneInject, kKelvaneInjectWords)
QM_ENUM_WORDS(AccountMode, kAccountModeWords)

template <class E>
concept SettingsEnum = qm::base::WordEnum<E>;

}  // namespace qm::config
