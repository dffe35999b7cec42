// Placeholder until the version parser lands.
#include "framework/semver.hpp"
namespace framework {
Result<Version> Version::parse(std::string_view) { return Error{"not implemented"}; }
std::string Version::to_string() const { return {}; }
std::strong_ordering operator<=>(const Version& a, const Version& b) { return a.major <=> b.major; }
}  // namespace framework
