# Read by ctest after the end-to-end scenarios are listed. The load
# scenario keeps every core busy while its tasks come up (most of all in
# the sanitizer build); run alone, it holds up no neighbour's protocol
# timing.
set_tests_properties(LoadE2E.ManyTasksShareOneVirtualBox PROPERTIES RUN_SERIAL TRUE)
