#!/usr/bin/env bash
# The tests under ThreadSanitizer: the tsan preset's clang 19 build in build/tsan, its tests run
# with testing/sanitizers/tsan.supp, which hides only what the system libraries built without the
# sanitizer do among their own threads; the checks of that file (label "sanitizer") run with them.
# Any report fails its test and the script. MORVIK_JOBS sets how many compilers run at once (all
# cores by default).
#
#   bash scripts/tsan.sh        every unit and integration test (a person's own run)
#   bash scripts/tsan.sh --ci   the tests of the code that more than one thread touches, built
#                               alone (the ThreadSanitizer stage of scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh

# The test programs of the CI stage: those of the code that several threads share (the commands
# and their lanes, the sign-in refresh, the command table and the command thread, the scheduler,
# the set-up and its exit wait, token storage, engine assembly, the runner slot, the page bridge,
# the tray, the update checks, telemetry, both credential stores, the thread pool, the single
# instance, and the HTTP client whose order connections are made on a thread of their own while
# the order's pause runs). Only these and the libraries they link are built. A new test of such
# code joins here.
ci_tests=(
  app_shell_commands_commands_integration_test
  app_shell_commands_sign_in_refresh_integration_test
  app_shell_commands_invoke_handler_test
  app_shell_lib_command_thread_test
  app_shell_scheduler_scheduler_integration_test
  app_shell_lib_setup_integration_test
  app_shell_token_storage_integration_test
  app_shell_engine_assembly_integration_test
  app_shell_core_state_test
  app_shell_lib_page_bridge_test
  app_shell_lib_tray_test
  app_shell_lib_update_checks_integration_test
  app_shell_telemetry_telemetry_integration_test
  platform_linux_credential_store_linux_integration_test
  platform_linux_credential_store_bound_linux_integration_test
  platform_runtime_thread_pool_test
  platform_single_instance_test
  platform_linux_single_instance_linux_test
  base_http_integration_test
  base_http_tls_linux_test
  brokers_okx_rebalance_integration_test
)

ci=0
case ${1:-} in
  "") ;;
  --ci) ci=1 ;;
  *) echo "usage: $0 [--ci]" >&2; exit 2 ;;
esac

# The suppressions name a function of spdlog's, which only a symbolized report shows: clang 19's
# runtime runs Debian's llvm-symbolizer-19.
if ! command -v llvm-symbolizer-19 >/dev/null; then
  echo "tsan: llvm-symbolizer-19 is missing (apt-get install llvm-19)" >&2
  exit 1
fi
jobs=${MORVIK_JOBS:-$(nproc)}
targets=()
select=()
if ((ci)); then
  # The planted race of the suppressions' check is built and run with them.
  targets=(--target "${ci_tests[@]}" planted_race)
  select=(-R "^(($(IFS='|'; echo "${ci_tests[*]}"))\\.|sanitizers_)")
fi
stage "tsan: configure and build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" "${targets[@]}"
stage "tsan: test"
# The stage's time is printed however its tests end.
status=0
bash scripts/with-keyring.sh ctest --preset tsan -j "$(test_jobs "$jobs")" --no-tests=error \
  "${select[@]}" || status=$?
stages_done "tsan"
if ((status != 0)); then
  echo "!! tsan: a ThreadSanitizer report or a failed test (ctest exit status $status), above"
  exit "$status"
fi
echo "no ThreadSanitizer report"
