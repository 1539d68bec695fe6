#pragma once
// The operating-system layer. Code above it never includes an OS header.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The machine-wide folder for program data: PROGRAMDATA when set and non-empty, else the
// system's own (/var/lib here).
std::string program_data_dir();

// The state root when nothing moves it: PROGRAMDATA/Corvane when PROGRAMDATA is set,
// else /var/lib/corvane.
std::string default_state_root();

// The running program file's path as the system reports it, or nothing when it can't be had.
std::optional<std::string> self_path();

// Resolves symbolic links; nothing when the path can't be resolved.
std::optional<std::string> resolve_links(const std::string& path);

// True when `path` names its place without the current folder: "/x" here; "C:\x", "\\host\share"
// or "\x" (the current drive's root) on Windows.
bool is_absolute(std::string_view path);

// Makes `path` absolute against the current directory, cleaned.
std::optional<std::string> absolute(const std::string& path);

// Joins with "/" and resolves duplicate separators, "." and ".." elements, lexically.
std::string clean(std::string_view path);
std::string join(std::string_view a, std::string_view b);
std::string dir_of(std::string_view path);
std::string base_of(std::string_view path);

// A value of the environment, or empty text when unset.
std::string getenv(const char* name);

// Public roots for TLS come from the system's certificate store rather than a bundle file.
#ifdef _WIN32
inline constexpr bool kNativeRoots = true;
#else
inline constexpr bool kNativeRoots = false;
#endif

// File names that differ between systems.
namespace names {
#ifdef _WIN32
inline constexpr std::string_view kEngineProgram = "engine\\corvane.exe";
inline constexpr std::string_view kVenvPython = "Scripts\\python.exe";
inline constexpr std::string_view kDesktopProgram = "Corvane.exe";
inline constexpr std::string_view kAgentProgram = "corvane-agent.exe";
// The agent's system service.
inline constexpr std::string_view kServiceName = "CorvaneAgent";
// How an administrator stops the agent's service, in staff's words.
inline constexpr std::string_view kServiceStop = "stop the CorvaneAgent service in Services, or run: sc stop CorvaneAgent";
// How setup is run with the system's full rights, in staff's words.
inline constexpr std::string_view kSetupAsAdmin = "run Set up Corvane as administrator";
#else
inline constexpr std::string_view kEngineProgram = "engine/corvane";  // relative to the install root
inline constexpr std::string_view kVenvPython = "bin/python";         // inside a virtual environment
inline constexpr std::string_view kDesktopProgram = "corvane-desktop";
inline constexpr std::string_view kAgentProgram = "corvane-agent";
inline constexpr std::string_view kServiceName = "corvane-agent";
inline constexpr std::string_view kServiceStop = "run: sudo systemctl stop corvane-agent";
inline constexpr std::string_view kSetupAsAdmin = "run corvane-setup as root";
#endif
}  // namespace names

}  // namespace corvane::platform
