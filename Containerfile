# Noctwake's image: a build stage that makes the static release executable with
# the project's own scripts, and a slim run stage that holds only that
# executable and the two host tools it calls (rtcwake and nsenter).
# Build: docker build -f Containerfile -t noctwake .
#        podman build --format docker -t noctwake .   (podman's default OCI
#        format drops the HEALTHCHECK below)
# Run it with compose.yaml: the service needs the privileges listed there.

FROM debian:12 AS build
WORKDIR /src
COPY CMakeLists.txt CMakePresets.json ./
COPY cmake/ cmake/
# debian/changelog holds the version.
COPY debian/ debian/
COPY base/ base/
COPY http/ http/
COPY json/ json/
COPY proc/ proc/
COPY schedule/ schedule/
COPY power/ power/
COPY service/ service/
COPY check/ check/
COPY keeper/ keeper/
COPY busy/ busy/
COPY history/ history/
COPY hostfile/ hostfile/
COPY zone/ zone/
COPY watch/ watch/
COPY auth/ auth/
COPY notify/ notify/
COPY cmd/ cmd/
COPY scripts/ scripts/
# Installs the build packages (scripts/setup.sh build), then builds and
# summarises the release preset's executable.
RUN scripts/build-release.sh

FROM debian:12-slim
# rtcwake and nsenter come with util-linux, which the base holds (it is
# essential in Debian). tzdata: zone files, for a TZ variable.
RUN apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends tzdata curl ca-certificates && rm -rf /var/lib/apt/lists/*
COPY --from=build /src/build/release/noctwake /usr/local/bin/noctwake
EXPOSE 3000
VOLUME /qorvix/var
# The image has no curl: bash's /dev/tcp asks /healthz, which answers 204.
# timeout: a probe of a frozen service must end on its own, since not every
# engine stops a probe at --timeout.
HEALTHCHECK --interval=30s --timeout=5s --start-period=10s --retries=3 \
  CMD ["timeout", "3", "bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/3000 && printf 'GET /healthz HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n' >&3 && head -n 1 <&3 | grep -q ' 204 '"]
ENTRYPOINT ["/usr/local/bin/noctwake"]
