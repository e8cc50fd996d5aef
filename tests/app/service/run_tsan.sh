#!/usr/bin/env bash
# Builds the tests of the threaded pieces (the chat service, the notification workers, the
# integration manager's shared reads and model-catalog timers) with
# ThreadSanitizer in a build directory of their own and runs them. Usage: tests/app/service/run_tsan.sh [BUILD_DIR]   (default: build-tsan in the repository)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(realpath -m "${1:-$root/build-tsan}")
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" --target app_service_tests features_notifications_tests clients_manager_tests -j "${JOBS:-$(nproc)}"
cd "$build/tests/app/service"
PELORIN_SOURCE_ROOT="$root" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ./app_service_tests --gtest_filter='ChatService.*:DesktopIdleCheck.*:DesktopLink.*:Submissions.*:GoalCommands.ControlsOnOneChatFromTwoThreadsEachRunOnce:ArchiveBesideGoals.*'
cd "$build/tests/features/notifications"
PELORIN_SOURCE_ROOT="$root" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ./features_notifications_tests
cd "$build/tests/clients/manager"
PELORIN_SOURCE_ROOT="$root" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ./clients_manager_tests --gtest_filter='ModelCatalogsTest.*:DesktopSessionsTest.*'
