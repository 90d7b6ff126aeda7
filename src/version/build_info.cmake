# Writes the build-info source of kr_version: 12-digit source revision and build time
# (RFC 3339, UTC); the package version is support/package_version.hpp's. Run as a build
# step (cmake -P) whenever a source file or the checked-out commit changes, so the
# banner follows the build.
# Inputs: OUT, SOURCE_DIR. SOURCE_DATE_EPOCH, when set, fixes the build time.
set(revision "000000000000")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 12 revision)
  endif()
endif()
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUT}.tmp" "// Generated at build time; do not edit.
namespace version::build {
extern const char kRevision[] = \"${revision}\";
extern const char kBuildTime[] = \"${built}\";
}  // namespace version::build
")
file(RENAME "${OUT}.tmp" "${OUT}")
