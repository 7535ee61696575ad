# --json and --record run end to end; every JSON line checked against docs/result.schema.json
# (python3-jsonschema).
if(TARGET r62-update AND NOT WIN32)
  set(R62_RESULTS_LOCALE ${CMAKE_CURRENT_BINARY_DIR}/results-locale)
  if(NOT EXISTS ${R62_RESULTS_LOCALE}/fr_FR.UTF-8)
    file(MAKE_DIRECTORY ${R62_RESULTS_LOCALE})
    execute_process(COMMAND localedef -i fr_FR -f UTF-8 ${R62_RESULTS_LOCALE}/fr_FR.UTF-8
                    OUTPUT_QUIET ERROR_QUIET)
  endif()
  set(r62_schema ${PROJECT_SOURCE_DIR}/docs/result.schema.json)
  set(r62_results_dir ${CMAKE_CURRENT_LIST_DIR})
  add_test(NAME cli_results
           COMMAND python3 ${r62_results_dir}/results_test.py $<TARGET_FILE:r62-update> ${r62_schema}
                   ${PROJECT_SOURCE_DIR} ${R62_RESULTS_LOCALE})
  add_test(NAME cli_record
           COMMAND python3 ${r62_results_dir}/record_test.py $<TARGET_FILE:r62-update> ${r62_schema}
                   ${PROJECT_SOURCE_DIR} refused write load)
  # 100 runs killed at random moments, ten at a time.
  add_test(NAME cli_record_kill
           COMMAND python3 ${r62_results_dir}/record_test.py $<TARGET_FILE:r62-update> ${r62_schema}
                   ${PROJECT_SOURCE_DIR} kill)
  set_tests_properties(cli_results cli_record cli_record_kill PROPERTIES TIMEOUT 240)
endif()
