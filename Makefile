# Everything runs inside the dev root (tools/devroot makes it on first use), so the host needs
# no CPython 3.14. On a machine that has it, see the README for running directly.
DEVROOT := tools/devroot

.PHONY: test demo bench fuzz tsan devroot shell

test:
	$(DEVROOT) tools/run-tests

demo:
	$(DEVROOT) tools/demo

# BENCH_ARGS=--quick for a smoke run; see bench/run.py --help.
bench:
	$(DEVROOT) tools/bench $(BENCH_ARGS)

# The reply fuzzer for SECONDS seconds (its seed corpus first).
SECONDS ?= 60
fuzz:
	$(DEVROOT) tools/fuzz $(SECONDS)

# C++ tests and the stress program under ThreadSanitizer.
tsan:
	$(DEVROOT) tools/tsan

devroot:
	$(DEVROOT) --ensure

shell:
	$(DEVROOT) bash
