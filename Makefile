# Shortcuts for the scripts under scripts/; each target runs one of them.
.PHONY: run test release deb demo bench fuzz

# Builds the release executable and starts the service for real on port 3000.
run:
	scripts/run.sh

# Installs what is missing, builds and runs every test.
test:
	scripts/test.sh

# The static, stripped executable and a summary of it.
release:
	scripts/build-release.sh

# The Debian package in build/deb/ (debian/), then its path.
deb:
	scripts/build-deb.sh

# The service in a sandbox with fake host tools: safe to try. With HISTORY=1,
# 14 days of varied demo history fill the timeline.
demo:
	scripts/demo.sh $(if $(HISTORY),--history)

bench:
	scripts/bench.sh

fuzz:
	scripts/fuzz.sh
