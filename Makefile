# make run   — install what is needed, build, start the studio
# make test  — install what is needed, build, run every test suite
.PHONY: setup build run test test-phases test-other-lane test-native test-asan test-tsan test-web test-e2e test-writes-deep bench clean

JOBS ?= $(shell nproc)
# Each phase of `make test` is timed, and the times are printed at its end.
TIMED := scripts/timed

setup:
	@scripts/setup

build: setup
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS) --target varnelle

run: build
	./build/debug/varnelle

test:
	@$(TIMED) --reset
	@$(MAKE) --no-print-directory test-phases; status=$$?; $(TIMED) --report; exit $$status

# Two lanes run side by side, as neither needs the other's builds: ASan's
# build and suite, the longest; and the normal build with the shell's, the
# page's and the window's suites, which mostly wait on a browser or a window,
# then TSan's build and suite. Builds, and ASan's suite, give way to the
# browser and window suites beside them. The phases of the lanes overlap,
# so "in all" is less than their sum.
test-phases:
	@$(TIMED) setup scripts/setup
	@$(MAKE) --no-print-directory -j2 test-asan test-other-lane

test-other-lane:
	@$(MAKE) --no-print-directory test-native
	@$(MAKE) --no-print-directory test-web
	@$(MAKE) --no-print-directory test-e2e
	@$(MAKE) --no-print-directory test-tsan

# The core's suites run under the sanitizers below; the normal build runs
# only what they leave out (the shell, which needs GTK and WebKit) and builds
# the programs the real-window tests drive.
test-native:
	@cmake --preset debug >/dev/null
	@$(TIMED) "build debug" nice cmake --build --preset debug -j $(JOBS) --target varnelle varnelle_shell_tests varnelle_e2e_app varnelle_fake_site
	@$(TIMED) "suite shell" scripts/with-keyring ctest --preset debug -j $(JOBS) -L shell

# Many of these tests wait on ffmpeg or on a fake service rather than the
# processor, so a couple more run at once than there are cores. They give
# way too: their waits are long, while a browser or a window beside them
# plays media and answers clicks on time.
test-asan:
	@cmake --preset asan >/dev/null
	@$(TIMED) "build asan" nice cmake --build --preset asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=0 $(TIMED) "suite asan" nice scripts/with-keyring ctest --preset asan -j $$(( $(JOBS) + 2 ))

test-tsan:
	@cmake --preset tsan >/dev/null
	@$(TIMED) "build tsan" nice cmake --build --preset tsan -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1 $(TIMED) "suite tsan" ctest --preset tsan -j $(JOBS)

test-web:
	@if [ -f web/package.json ]; then cd web && ../$(TIMED) "suite page" npm test; fi

test-e2e:
	@if [ -x tests/e2e/run ]; then $(TIMED) "suite window" tests/e2e/run; fi

# The search of every write point with every next step a user can take at
# every write; `make test` turns the steps over the writes.
test-writes-deep:
	@cmake --preset asan >/dev/null
	@nice cmake --build --preset asan -j $(JOBS) --target varnelle_tests
	@ASAN_OPTIONS=detect_leaks=0 VARNELLE_WRITE_SEARCH=deep scripts/with-keyring ctest --preset asan -R '^Writes/' -j $$(( $(JOBS) + 2 ))

bench:
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
