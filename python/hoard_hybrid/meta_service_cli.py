"""``hoard-meta-service``: runs the hoard meta service from the command line.

Builds a MetaConfig from the flags (every flag defaults to the library's default record), hands
it to MetaService.setup and runs MetaService.main until SIGINT or SIGTERM. The KV event settings
that have no field in the record (topic, form, replay endpoint and buffer) are the service's
environment variables; their flags set them for this process. Exit status: 0 after an
orderly stop; 2 for bad flags or a failed setup; 1 when the service cannot run or stops on a
failure (its ERROR lines say why; a negative status would reach the shell as 256 plus it).
"""

from __future__ import annotations

import argparse
import os
import sys

from ._pyhrd import MetaConfig, MetaService


_MAX_REPLAY_BUFFER = 1000000


def _replay_buffer(text: str) -> int:
    # Checked here as well as by the service: the service reads it only with KV events on, and a
    # bad value must not pass unnoticed until they are turned on.
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= _MAX_REPLAY_BUFFER:
        raise argparse.ArgumentTypeError(f"'{text}': a number of batches from 1 to {_MAX_REPLAY_BUFFER} expected")
    return value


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
    p.add_argument("--config-store-url", default="",
                   help="high availability: the etcd cluster the meta services share, comma-separated "
                        "host:port, http://host:port or https://host:port (default: none, a single service)")
    p.add_argument("--sync-puts", action="store_true",
                   help="with high availability: answer a put only once its record is durable in the config "
                        "store (sets HOARD_HA_SYNC_PUTS=1; default: within the journal's flush window)")
    kv = p.add_argument_group("KV events (vLLM's wire format over ZeroMQ)")
    kv.add_argument("--kv-events", action="store_true", default=defaults.kv_events_enable,
                    help="publish KV events (also turned on by --kv-events-endpoint)")
    kv.add_argument("--kv-events-endpoint", default=None,
                    help="ZeroMQ PUB bind endpoint, tcp://host:port, tcp://*:port or ipc://path "
                         f"(default {defaults.kv_events_endpoint})")
    kv.add_argument("--kv-events-topic", default=None,
                    help="topic frame of every message (sets HOARD_KV_EVENTS_TOPIC; default empty)")
    kv.add_argument("--kv-events-format", choices=["map", "array"], default=None,
                    help="map: events as tagged maps, vLLM 0.24 and later (default); array: tagged "
                         "arrays, vLLM 0.9 to 0.23 (sets HOARD_KV_EVENTS_FORMAT)")
    kv.add_argument("--kv-events-replay-endpoint", default=None,
                    help="ZeroMQ ROUTER bind endpoint where subscribers ask for missed batches "
                         "(sets HOARD_KV_EVENTS_REPLAY_ENDPOINT; default none)")
    kv.add_argument("--kv-events-replay-buffer", type=_replay_buffer, default=None,
                    help="batches kept for replay, 1 to 1000000 (sets HOARD_KV_EVENTS_REPLAY_BUFFER; "
                         "default 1000)")
    kv.add_argument("--kv-events-hash", choices=["int", "bytes"],
                    default="int" if defaults.kv_events_hash_as_int else "bytes",
                    help="block hashes as 64-bit ints or as the whole hash's bytes (default %(default)s)")
    kv.add_argument("--kv-events-block-size", type=int, default=defaults.kv_events_block_size,
                    help="block_size of the events, in tokens (default %(default)s)")
    kv.add_argument("--kv-events-model-name", default=defaults.kv_events_model_name,
                    help="model_name of the events (default none)")
    kv.add_argument("--kv-events-tenant-id", default=defaults.kv_events_tenant_id,
                    help="tenant_id of the events (default none)")
    kv.add_argument("--kv-events-queue-capacity", type=int, default=defaults.kv_events_queue_capacity,
                    help="events queued for the publisher before new ones are dropped (default %(default)s)")
    p.add_argument("--cluster-secret-file", default=os.environ.get("HOARD_CLUSTER_SECRET_FILE", ""),
                   help="file holding the cluster secret that clients prove at registration (sets "
                        "HOARD_CLUSTER_SECRET_FILE; clients need the same file); default: on a loopback "
                        "address the service keeps its own secret for this user, elsewhere TLS or this "
                        "file is required")
    p.add_argument("--insecure", action="store_true", default=os.environ.get("HOARD_META_INSECURE") == "1",
                   help="without TLS or a cluster secret, admit anyone, also from other hosts (sets "
                        "HOARD_META_INSECURE=1; trusted networks only)")
    return p


# Flags whose settings have no field in the record: the service reads them from its environment.
_ENVIRONMENT_FLAGS = {
    "kv_events_topic": "HOARD_KV_EVENTS_TOPIC",
    "kv_events_format": "HOARD_KV_EVENTS_FORMAT",
    "kv_events_replay_endpoint": "HOARD_KV_EVENTS_REPLAY_ENDPOINT",
    "kv_events_replay_buffer": "HOARD_KV_EVENTS_REPLAY_BUFFER",
}


def _holds(config: MetaConfig, field: str, value: str) -> bool:
    try:
        return getattr(config, field) == value
    except UnicodeDecodeError:
        return False


def build_config(argv: list[str] | None = None) -> MetaConfig:
    config = MetaConfig()
    args = _parser(config).parse_args(argv)
    if args.config_store_url:
        config.ha_enable = True
    # The service reads these settings from its environment when it starts.
    if args.cluster_secret_file:
        os.environ["HOARD_CLUSTER_SECRET_FILE"] = args.cluster_secret_file
    if args.insecure:
        os.environ["HOARD_META_INSECURE"] = "1"
    if args.sync_puts:
        # The setting has no field in the record: the service reads it from the environment.
        os.environ["HOARD_HA_SYNC_PUTS"] = "1"
    config.kv_events_enable = args.kv_events or args.kv_events_endpoint is not None
    config.kv_events_hash_as_int = args.kv_events_hash == "int"
    fields = [
        ("--url", "meta_service_url", args.url),
        ("--metrics-url", "metrics_url", args.metrics_url),
        ("--log-level", "log_level", args.log_level),
        ("--log-target", "log_output_target", args.log_target),
        ("--log-path", "log_path", args.log_path),
        ("--log-rotation-size-mb", "log_rotation_file_size", args.log_rotation_size_mb),
        ("--log-rotation-count", "log_rotation_file_count", args.log_rotation_count),
        ("--evict-high", "evict_threshold_high", args.evict_high),
        ("--evict-low", "evict_threshold_low", args.evict_low),
        ("--lease-ttl-ms", "lease_ttl_ms", args.lease_ttl_ms),
        ("--kv-events-block-size", "kv_events_block_size", args.kv_events_block_size),
        ("--kv-events-model-name", "kv_events_model_name", args.kv_events_model_name),
        ("--kv-events-tenant-id", "kv_events_tenant_id", args.kv_events_tenant_id),
        ("--kv-events-queue-capacity", "kv_events_queue_capacity", args.kv_events_queue_capacity),
    ]
    if args.config_store_url:
        fields.append(("--config-store-url", "config_store_url", args.config_store_url))
    if args.kv_events_endpoint is not None:
        fields.append(("--kv-events-endpoint", "kv_events_endpoint", args.kv_events_endpoint))
    for flag, field, value in fields:
        try:
            setattr(config, field, value)
        except TypeError:
            print(f"hoard-meta-service: {flag} {value}: out of range", file=sys.stderr)
            raise SystemExit(2) from None
        # The record's text fields are fixed arrays: a longer value would be cut short unseen (in
        # the middle of a character, even).
        if isinstance(value, str) and not _holds(config, field, value):
            print(f"hoard-meta-service: {flag}: {len(value.encode())} bytes, longer than the record holds",
                  file=sys.stderr)
            raise SystemExit(2)
    for name, variable in _ENVIRONMENT_FLAGS.items():
        value = getattr(args, name)
        if value is not None:
            os.environ[variable] = str(value)
    return config


def main(argv: list[str] | None = None) -> int:
    config = build_config(argv)
    if MetaService.setup(config) != 0:
        return 2
    return 0 if MetaService.main() == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
