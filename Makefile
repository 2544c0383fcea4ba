# make run   — install what is needed, build, start the studio
# make test  — install what is needed, build, run every test suite
.PHONY: setup build run test test-deep test-writes-deep bench clean \
	test-phases test-setup test-build-opt test-build-asan test-build-tsan \
	test-page test-shell test-search test-window test-asan test-tsan

JOBS ?= $(shell nproc)
HALF_JOBS := $(shell echo $$(( ($(JOBS) + 1) / 2 )))
# Each phase of `make test` is timed and its output kept; the end of the run
# names every test that failed and prints the time of each phase.
TIMED := scripts/timed
PHASES := setup "build opt" "build asan" "build tsan" \
	"suite page" "suite shell" "suite search" "suite window" "suite asan" "suite tsan"
# $(call BUILD,<preset>,<niceness>,<build options>): configures and builds a preset.
BUILD = sh -c 'cmake --preset $(1) >/dev/null && exec nice -n $(2) cmake --build --preset $(1) $(3)'

setup:
	@scripts/setup

# The studio is the optimised build that `make test` makes too, so a `make
# run` after it starts at once.
build: setup
	@cmake --preset opt >/dev/null
	@cmake --build --preset opt -j $(JOBS) --target varnelle

run: build
	./build/opt/varnelle

# Every phase runs whatever another one did: a failed suite never stops the
# others, and a failed build stops only the suites that need it. The phases
# are the targets below, and make runs each as soon as what it needs is done.
test:
	@$(TIMED) --reset
	@$(MAKE) --no-print-directory -k -j test-phases; made=$$?; \
	$(TIMED) --report $(PHASES); reported=$$?; [ $$made -eq 0 ] && [ $$reported -eq 0 ]

test-phases: test-page test-shell test-search test-window test-asan test-tsan

test-setup:
	@$(TIMED) setup scripts/setup

# Three builds, each compiling only what its suites run:
#   opt   optimised, with assertions: the studio, the shell's suite, the
#         programs the window suite drives, and the searches
#   asan  AddressSanitizer and UndefinedBehaviorSanitizer: every core suite
#   tsan  ThreadSanitizer: the concurrent suites
# They run side by side and give way to the suites running beside them (the
# page's and the window's wait on a browser or a window, on time). The opt
# and ASan builds share the processor, as the longest chains of suites wait
# on them; TSan's build takes what they leave, with fewer jobs, so that three
# builds at once do not run the machine out of memory.
OPT_TARGETS := varnelle varnelle_shell_tests varnelle_e2e_app varnelle_fake_site varnelle_tests
test-build-opt: test-setup
	@$(TIMED) "build opt" $(call BUILD,opt,10,-j $(JOBS) --target $(OPT_TARGETS))

test-build-asan: test-setup
	@$(TIMED) "build asan" $(call BUILD,asan,10,-j $(JOBS))

test-build-tsan: test-setup
	@$(TIMED) "build tsan" $(call BUILD,tsan,19,-j $(HALF_JOBS))

# The page's suites build the page into web/dist and need no other build.
test-page: test-setup
	@if [ -f web/package.json ]; then $(TIMED) "suite page" sh -c 'cd web && exec npm test'; fi

test-shell: test-build-opt
	@$(TIMED) "suite shell" scripts/with-keyring ctest --preset opt -j $(JOBS) -L shell

# The searches' tests are long and mostly busy, one a core.
test-search: test-build-opt
	@$(TIMED) "suite search" nice -n 5 scripts/with-keyring ctest --preset opt -j $(JOBS) -L '^search'

test-window: test-build-opt
	@if [ -x tests/e2e/run ]; then VARNELLE_PRESET=opt $(TIMED) "suite window" tests/e2e/run; fi

# ASan runs every core suite but the searches, and one pass of each search
# (the tests labelled once and search-once). Many of these tests wait on
# ffmpeg or on a fake service rather than the processor, so a couple more run
# at once than there are cores; they give way to the browser and window
# suites.
test-asan: test-build-asan
	@ASAN_OPTIONS=detect_leaks=0 $(TIMED) "suite asan" nice -n 5 scripts/with-keyring \
		ctest --preset asan -j $$(( $(JOBS) + 2 )) -L 'unit|once'

test-tsan: test-build-tsan
	@TSAN_OPTIONS=halt_on_error=1 $(TIMED) "suite tsan" nice -n 5 ctest --preset tsan -j $(JOBS)

# The searches, deeper than `make test` plays them: every write point with
# every next step a user can take at every write (`make test` turns the steps
# over the writes), and four times the seeds of every kind of sequence. Run
# before a change is called done; its tests take longer than make test's.
test-deep: setup
	@cmake --preset opt >/dev/null
	@nice cmake --build --preset opt -j $(JOBS) --target varnelle_tests
	@VARNELLE_WRITE_SEARCH=deep VARNELLE_SEQUENCE_TIMES=4 scripts/with-keyring \
		ctest --preset opt -L '^search' -j $(JOBS)

# The write search alone, deep.
test-writes-deep:
	@cmake --preset opt >/dev/null
	@nice cmake --build --preset opt -j $(JOBS) --target varnelle_tests
	@VARNELLE_WRITE_SEARCH=deep scripts/with-keyring ctest --preset opt -R '^Writes/' -j $(JOBS)

bench:
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
