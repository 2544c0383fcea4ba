# The time limits of the test suites. A test takes at most 60 s on 8 cores.
# Its limit only catches a hang, so it sits far above any honest run on a
# busy machine (a full run beside another one, the load many times the
# cores): 20 minutes, a search's 40, as they run side by side on 2 cores too.
# A runner on a machine busier still scales every limit, and every bound
# inside the tests (tests/support/bounds.hpp), by the whole factor
# VARNELLE_TEST_TIME_SCALE, read when the build is configured.
set(VARNELLE_TIME_SCALE 1)
if(DEFINED ENV{VARNELLE_TEST_TIME_SCALE} AND "$ENV{VARNELLE_TEST_TIME_SCALE}" MATCHES "^[1-9][0-9]?$")
  set(VARNELLE_TIME_SCALE "$ENV{VARNELLE_TEST_TIME_SCALE}")
endif()
math(EXPR unit_limit "1200 * ${VARNELLE_TIME_SCALE}")
math(EXPR search_limit "2400 * ${VARNELLE_TIME_SCALE}")
math(EXPR discovery_limit "300 * ${VARNELLE_TIME_SCALE}")
