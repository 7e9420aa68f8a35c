# The console is a Python script driving the built bridge; the test runs it under the system
# Python, which is what people get when they call scripts/console.
add_test(NAME console_pipes_requests_and_marks_pushes
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/process/console_test.py
          --console ${PROJECT_SOURCE_DIR}/scripts/console
          --bridge $<TARGET_FILE:quorvin-ble-bridge>)
set_tests_properties(console_pipes_requests_and_marks_pushes PROPERTIES LABELS process TIMEOUT 60)
