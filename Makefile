# Everything runs inside the dev root (tools/devroot makes it on first use), so the host needs
# no CPython 3.13-3.15. On a machine that has them, see CONTRIBUTING.md for running directly.
DEVROOT := tools/devroot

.PHONY: test lint demo bench wheels test-aarch64 fuzz tsan devroot shell

# With QUESSEL_CPYTHON_SOURCE naming the CPython 3.14.7 source tarball (.ci/run sets it), also the
# suite on the free-threaded 3.14t wheel; without it that stage is skipped, saying so.
test:
	$(DEVROOT) tools/run-tests

# clang-format, clang-tidy, ruff and shellcheck (see tools/lint); make test runs it first.
lint:
	$(DEVROOT) tools/lint

demo:
	$(DEVROOT) tools/demo

# BENCH_ARGS=--quick for a smoke run; see bench/run.py --help. An installed wheel instead of the
# dev build: BENCH_ARGS="--wheel dist/quessel-...whl".
bench:
	$(DEVROOT) tools/bench $(BENCH_ARGS)

# The sdist and the wheels (CPython 3.13, 3.14 and 3.15, x86_64 and aarch64) into dist/; with
# QUESSEL_CPYTHON_SOURCE set, the free-threaded 3.14t wheels too. See docs/building.md and
# docs/free-threaded.md.
wheels:
	$(DEVROOT) tools/wheels

# The aarch64 wheels under qemu in an arm64 root. Registers qemu-aarch64 with the kernel's
# binfmt_misc: a machine-wide setting that outlives the command (see docs/building.md).
test-aarch64:
	tools/test-aarch64

# The reply fuzzer for SECONDS seconds (its seed corpus first).
SECONDS ?= 60
fuzz:
	$(DEVROOT) tools/fuzz $(SECONDS)

# C++ tests and the stress program under ThreadSanitizer; with QUESSEL_CPYTHON_SOURCE set, the
# module on a sanitized free-threaded 3.14t as well.
tsan:
	$(DEVROOT) tools/tsan

devroot:
	$(DEVROOT) --ensure

shell:
	$(DEVROOT) bash
