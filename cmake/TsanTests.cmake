# The lock-free code under ThreadSanitizer (the tree configured with
# CORVINA_TSAN=ON): one executable of just the test files that drive it from
# several threads, linked to the cores built with -fsanitize=thread. Only the
# suites below are registered; the files' other tests run in the main tree.
# Included from synth-core, whose tests' libraries are in scope there.
set(tsan_test_files
  sync-core/tests/ring_spsc_test.cpp
  sync-core/tests/ring_return_mailbox_test.cpp
  sync-core/tests/ring_lease_mailbox_test.cpp
  midi-core/tests/midi_ring_test.cpp
  pcm-core/tests/waveform_capture_test.cpp
  dsp-core/tests/memory_resources_test.cpp
  dsp-core/tests/memory_shared_test.cpp
  synth-core/tests/output_timing_clock_test.cpp
  synth-core/tests/schedule_test.cpp
  synth-core/tests/output_threads_test.cpp
  synth-core/tests/modular_runtime_storage_test.cpp
  synth-core/tests/stream_ring_memory_test.cpp
  synth-core/tests/streamed_worker_test.cpp
  synth-core/tests/streamed_piano_test.cpp
  synth-core/tests/engine_effects_test.cpp
  synth-core/tests/output_recorder_test.cpp
  synth-core/tests/engine_replacement_test.cpp
  synth-core/tests/engine_modular_budget_test.cpp)
set(tsan_suites
  SpscRing MidiRingTest MailboxFixture LeaseMailboxThreads CaptureThreads FrameClockThreads ScheduleThreads
  OutputThreads RenderAhead BudgetThreads SharedBackingThreads SharedProgramThreads StreamRing StreamEndpoint
  StreamWorker StreamedPianoTest EngineEffectsThreads PerformanceRecorderThreads ReplacementRecording
  TrackReplacementThreads BudgetRefusalThreads)

list(TRANSFORM tsan_test_files PREPEND ${PROJECT_SOURCE_DIR}/cores/)
add_executable(tsan-tests ${tsan_test_files})
target_link_libraries(tsan-tests PRIVATE
  corvina-synth-core corvina-pcm-core corvina-midi-core corvina-fft-core corvina-testing
  PkgConfig::VORBISFILE PkgConfig::VORBISENC quadmath gmp GTest::gtest GTest::gmock GTest::gtest_main)
target_include_directories(tsan-tests PRIVATE
  ${PROJECT_SOURCE_DIR}/cores/synth-core/tests ${PROJECT_SOURCE_DIR}/cores/dsp-core/tests
  ${PROJECT_SOURCE_DIR}/cores/sync-core/tests ${PROJECT_SOURCE_DIR}/cores/midi-core/tests
  ${PROJECT_SOURCE_DIR}/cores/pcm-core/tests)
corvina_test_target(tsan-tests thread)
# Every test whose name holds one of the suites' names, as ctest -R would pick.
list(TRANSFORM tsan_suites PREPEND "*")
list(TRANSFORM tsan_suites APPEND "*")
list(JOIN tsan_suites ":" tsan_filter)
gtest_discover_tests(tsan-tests DISCOVERY_MODE PRE_TEST TEST_FILTER "${tsan_filter}"
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 300)
