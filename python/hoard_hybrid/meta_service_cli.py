"""``hoard-meta-service``: runs the hoard meta service from the command line.

Builds a MetaConfig from the flags (every flag defaults to the library's default record), hands
it to MetaService.setup and runs MetaService.main until SIGINT or SIGTERM. Exit status: 0 after an
orderly stop; 2 for bad flags or a failed setup; 1 when the service cannot run or stops on a
failure (its ERROR lines say why; a negative status would reach the shell as 256 plus it).
"""

from __future__ import annotations

import argparse
import os
import sys

from ._pyhrd import MetaConfig, MetaService


def _parser(defaults: MetaConfig) -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="hoard-meta-service",
        description="Run the hoard meta service until SIGINT or SIGTERM.",
    )
    p.add_argument("--url", default=defaults.meta_service_url,
                   help="listen address, host:port or tcp://host:port (default %(default)s)")
    p.add_argument("--metrics-url", default=defaults.metrics_url,
                   help="metrics HTTP address, http://host:port (default: none)")
    p.add_argument("--log-level", default=defaults.log_level,
                   choices=["debug", "info", "warn", "error", "fatal", "trace"],
                   help="lowest level logged (default %(default)s)")
    p.add_argument("--log-target", default=defaults.log_output_target,
                   choices=["screen", "file", "both"],
                   help="standard output, the rotating file under --log-path, or both (default %(default)s)")
    p.add_argument("--log-path", default=defaults.log_path,
                   help="directory of the rotating log file (default %(default)s)")
    p.add_argument("--log-rotation-size-mb", type=int, default=defaults.log_rotation_file_size,
                   help="size in MB at which the log file is rotated (default %(default)s)")
    p.add_argument("--log-rotation-count", type=int, default=defaults.log_rotation_file_count,
                   help="rotated log files kept (default %(default)s)")
    p.add_argument("--evict-high", type=int, default=defaults.evict_threshold_high,
                   help="pool use in percent that starts eviction (default %(default)s)")
    p.add_argument("--evict-low", type=int, default=defaults.evict_threshold_low,
                   help="pool use in percent where eviction stops (default %(default)s)")
    p.add_argument("--lease-ttl-ms", type=int, default=defaults.lease_ttl_ms,
                   help="default read lease in milliseconds (default %(default)s)")
    p.add_argument("--cluster-secret-file", default=os.environ.get("HOARD_CLUSTER_SECRET_FILE", ""),
                   help="file holding the cluster secret that clients prove at registration (sets "
                        "HOARD_CLUSTER_SECRET_FILE; clients need the same file); default: on a loopback "
                        "address the service keeps its own secret for this user, elsewhere TLS or this "
                        "file is required")
    p.add_argument("--insecure", action="store_true", default=os.environ.get("HOARD_META_INSECURE") == "1",
                   help="without TLS or a cluster secret, admit anyone, also from other hosts (sets "
                        "HOARD_META_INSECURE=1; trusted networks only)")
    return p


def build_config(argv: list[str] | None = None) -> MetaConfig:
    config = MetaConfig()
    args = _parser(config).parse_args(argv)
    # The service reads both settings from its environment when it starts.
    if args.cluster_secret_file:
        os.environ["HOARD_CLUSTER_SECRET_FILE"] = args.cluster_secret_file
    if args.insecure:
        os.environ["HOARD_META_INSECURE"] = "1"
    config.meta_service_url = args.url
    config.metrics_url = args.metrics_url
    config.log_level = args.log_level
    config.log_output_target = args.log_target
    config.log_path = args.log_path
    try:
        config.log_rotation_file_size = args.log_rotation_size_mb
        config.log_rotation_file_count = args.log_rotation_count
        config.evict_threshold_high = args.evict_high
        config.evict_threshold_low = args.evict_low
        config.lease_ttl_ms = args.lease_ttl_ms
    except TypeError as e:
        print(f"hoard-meta-service: value out of range: {e}", file=sys.stderr)
        raise SystemExit(2) from None
    return config


def main(argv: list[str] | None = None) -> int:
    config = build_config(argv)
    if MetaService.setup(config) != 0:
        return 2
    return 0 if MetaService.main() == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
