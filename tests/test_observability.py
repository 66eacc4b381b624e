import math
import threading
import time

import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly

DEFAULT_BOUNDS = "[0.001,0.005,0.01,0.05,0.1,0.5,1,5,10]"


@pytest.fixture
def obs():
    return vn.ObservabilityRuntime()


# --- log records ---


def test_log_record_defaults_and_clock(obs):
    before = time.time_ns()
    record = obs.record_log("INFO", "app", "")
    after = time.time_ns()
    assert (record.severity_text, record.logger_name, record.body) == ("INFO", "app", "")
    assert (record.file_path, record.line_number, record.attributes_json) == ("", 0, "{}")
    assert before <= record.timestamp_ns <= after
    [kept] = obs.logs()
    assert isinstance(kept, vn.LogRecordEnvelope)
    assert kept is not record and kept.timestamp_ns == record.timestamp_ns


def test_log_record_keeps_given_values_untrimmed(obs):
    record = obs.record_log(
        " WARN ",
        "\tlogger",
        "body\n",
        file_path="x.py",
        line_number=2**64 - 1,
        attributes_json=' {"k": 1} ',
        timestamp_ns=0,
    )
    assert (record.severity_text, record.logger_name, record.body, record.file_path) == (
        " WARN ",
        "\tlogger",
        "body\n",
        "x.py",
    )
    assert (record.line_number, record.attributes_json, record.timestamp_ns) == (2**64 - 1, ' {"k": 1} ', 0)
    assert obs.record_log("E", "l", "b", timestamp_ns=None).timestamp_ns > 0


@pytest.mark.parametrize("attributes", ["{}", "{not json}", "\u3000{ }\n", "{\"a\": [1, 2]}"])
def test_attributes_need_only_braces(obs, attributes):
    assert obs.record_log("I", "l", "b", attributes_json=attributes).attributes_json == attributes
    assert obs.record_histogram("m", 1, attributes_json=attributes).attributes_json == attributes


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        (("  ", "l", "b"), {}, ValueError, "severity_text must be a non-empty string"),
        (("", " ", "b"), {}, ValueError, "severity_text must be a non-empty string"),
        (("I", "\u00a0", "b"), {}, ValueError, "logger_name must be a non-empty string"),
        (("I", "l", "b"), {"attributes_json": "{"}, ValueError, "attributes_json must be a JSON object string"),
        (("I", "l", "b"), {"attributes_json": "[]"}, ValueError, "attributes_json must be a JSON object string"),
        (("I", "l", "b"), {"attributes_json": " "}, ValueError, "attributes_json must be a JSON object string"),
        (("I", " ", "b"), {"attributes_json": ""}, ValueError, "logger_name must be a non-empty string"),
        (("I", "l", "b"), {"file_path": None}, TypeError, "argument 'file_path': 'None' is not an instance of 'str'"),
        (("I", "l", "b"), {"line_number": -1}, OverflowError, None),
        (("I", "l", "b"), {"timestamp_ns": 2**64}, OverflowError, None),
        (("I", "l", None), {}, TypeError, "argument 'body': 'None' is not an instance of 'str'"),
        (
            ("I", "l", "b", "f"),
            {},
            TypeError,
            "ObservabilityRuntime.record_log() takes 3 positional arguments but 4 were given",
        ),
    ],
)
def test_record_log_errors(obs, args, kwargs, exc, text):
    with raises_exactly(exc, text):
        obs.record_log(*args, **kwargs)
    assert obs.logs() == []


# --- histogram records ---


def test_histogram_record_fields(obs):
    before = time.time_ns()
    point = obs.record_histogram("latency", 0.2, unit="s")
    assert before <= point.timestamp_ns <= time.time_ns()
    assert (point.name, point.unit, point.count) == ("latency", "s", 1)
    assert point.sum == point.min == point.max == 0.2
    assert point.explicit_bounds_json == DEFAULT_BOUNDS
    assert point.bucket_counts_json == "[0,0,0,0,0,1,0,0,0,0]"
    assert point.attributes_json == "{}"
    given = obs.record_histogram("n", 3, timestamp_ns=42)
    assert (given.timestamp_ns, given.unit, given.sum) == (42, "", 3.0)
    assert [p.name for p in obs.metrics()] == ["latency", "n"]


@pytest.mark.parametrize(
    "value, bucket",
    [
        (-1e300, 0),
        (0, 0),
        (0.001, 0),
        (0.0010000001, 1),
        (0.2, 5),
        (1, 6),
        (10, 8),
        (10.000001, 9),
        (11, 9),
        (1e308, 9),
    ],
)
def test_bucket_of_a_value_with_default_bounds(obs, value, bucket):
    counts = [0] * 10
    counts[bucket] = 1
    assert obs.record_histogram("m", value).bucket_counts_json == "[" + ",".join(map(str, counts)) + "]"


@pytest.mark.parametrize(
    "bounds, text",
    [
        ([0.25, 1e20], "[0.25,100000000000000000000]"),
        ([-0.0, 0.0], "[-0,0]"),
        ([-1.5, 1e-7, 2], "[-1.5,0.0000001,2]"),
        ([0.1 + 0.2], "[0.30000000000000004]"),
        ([1, 1, 2], "[1,1,2]"),
        ((3,), "[3]"),
        ([5e-324], "[0." + "0" * 323 + "5]"),
        # A large value keeps its shortest digits, padded with zeros, instead of its exact binary expansion.
        ([2.7890840981819507e20], "[278908409818195070000]"),
        ([1e23], "[1" + "0" * 23 + "]"),
        ([-1.7976931348623157e308], "[-17976931348623157" + "0" * 292 + "]"),
    ],
)
def test_bounds_text_is_shortest_positional(obs, bounds, text):
    obs.set_buckets(bounds)
    point = obs.record_histogram("m", 0)
    assert point.explicit_bounds_json == text
    assert point.bucket_counts_json.count(",") == len(bounds)
    assert [float(x) for x in text[1:-1].split(",")] == [float(b) for b in bounds]


def test_value_equal_to_repeated_bound_falls_in_first_of_them(obs):
    obs.set_buckets([1, 1, 2])
    assert obs.record_histogram("m", 1).bucket_counts_json == "[1,0,0,0]"
    assert obs.record_histogram("m", 1.5).bucket_counts_json == "[0,0,1,0]"
    assert obs.record_histogram("m", 3).bucket_counts_json == "[0,0,0,1]"


def test_new_bounds_apply_only_to_later_points(obs):
    first = obs.record_histogram("m", 0.2)
    obs.set_buckets([0.5])
    second = obs.record_histogram("m", 0.2)
    assert [p.explicit_bounds_json for p in obs.metrics()] == [DEFAULT_BOUNDS, "[0.5]"]
    assert (first.bucket_counts_json, second.bucket_counts_json) == ("[0,0,0,0,0,1,0,0,0,0]", "[1,0]")


@pytest.mark.parametrize(
    "buckets, exc, text",
    [
        ([], ValueError, "buckets must not be empty"),
        ([2, math.nan, 1], ValueError, "buckets must be finite"),
        ([math.inf], ValueError, "buckets must be finite"),
        ([-math.inf, 0], ValueError, "buckets must be finite"),
        ([2, 1], ValueError, "buckets must be sorted"),
        ([0.0, -0.5], ValueError, "buckets must be sorted"),
        ("12", TypeError, "argument 'buckets': a str is not accepted where a list is expected"),
        (5, TypeError, "argument 'buckets': 'int' object is not an instance of 'Sequence'"),
        ([1, "2"], TypeError, "argument 'buckets': must be real number, not str"),
    ],
)
def test_set_buckets_errors_keep_the_bounds(obs, buckets, exc, text):
    with raises_exactly(exc, text):
        obs.set_buckets(buckets)
    assert obs.record_histogram("m", 1).explicit_bounds_json == DEFAULT_BOUNDS


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((" ", 1.0), {}, ValueError, "metric name must be a non-empty string"),
        ((" ", math.nan), {"attributes_json": "x"}, ValueError, "metric name must be a non-empty string"),
        (("m", math.nan), {"attributes_json": "x"}, ValueError, "attributes_json must be a JSON object string"),
        (("m", math.nan), {}, ValueError, "histogram value must be finite"),
        (("m", -math.inf), {}, ValueError, "histogram value must be finite"),
        (("m", 10**400), {}, OverflowError, None),
        (("m", "1"), {}, TypeError, "argument 'value': must be real number, not str"),
        (("m", 1), {"unit": None}, TypeError, "argument 'unit': 'None' is not an instance of 'str'"),
        (
            ("m", 1),
            {"attributes_json": None},
            TypeError,
            "argument 'attributes_json': 'None' is not an instance of 'str'",
        ),
        (
            ("m",),
            {},
            TypeError,
            "ObservabilityRuntime.record_histogram() missing 1 required positional argument: 'value'",
        ),
    ],
)
def test_record_histogram_errors(obs, args, kwargs, exc, text):
    with raises_exactly(exc, text):
        obs.record_histogram(*args, **kwargs)
    assert obs.metrics() == []


def test_value_converts_through_float_protocol(obs):
    class Number:
        def __float__(self):
            return 0.5

    assert obs.record_histogram("m", Number()).sum == 0.5
    assert obs.record_histogram("m", True).sum == 1.0


# --- retention ---


def test_each_list_is_cut_to_the_limit_independently():
    obs = vn.ObservabilityRuntime(retained_records=2)
    for i in range(3):
        obs.record_log("I", "l", str(i))
    assert [r.body for r in obs.logs()] == ["1", "2"]
    for i in range(5):
        obs.record_histogram("m", i)
    assert [p.sum for p in obs.metrics()] == [3.0, 4.0]
    assert [r.body for r in obs.logs()] == ["1", "2"]
    obs.record_log("I", "l", "3")
    assert [r.body for r in obs.logs()] == ["2", "3"]
    assert len(obs.metrics()) == 2


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"retained_records": 0}, ValueError, "retained_records must be positive"),
        ({"retained_records": -1}, OverflowError, None),
        ({"retained_records": None}, TypeError, None),
        ({"retained": 1}, TypeError, "ObservabilityRuntime.__new__() got an unexpected keyword argument 'retained'"),
    ],
)
def test_constructor_errors(kwargs, exc, text):
    with raises_exactly(exc, text):
        vn.ObservabilityRuntime(**kwargs)


# --- class facts and borrows ---


@pytest.mark.parametrize("cls", [vn.LogRecordEnvelope, vn.MetricHistogramRecord])
def test_record_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()
    assert cls.__doc__ is None


def test_writers_hold_an_exclusive_borrow_while_converting(obs):
    # The value is converted after the borrow is taken: a reader called from inside the conversion meets
    # the writer's exclusive borrow, and nothing is recorded.
    class Reentrant:
        def __float__(self):
            obs.metrics()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        obs.record_histogram("m", Reentrant())
    assert obs.metrics() == []

    class Writer:
        def __index__(self):
            obs.record_log("I", "l", "inner")
            return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        obs.record_log("I", "l", "outer", line_number=Writer())
    assert obs.logs() == []


def test_a_call_that_meets_another_threads_write_fails_at_once(obs):
    # The writer's value conversion waits, without the interpreter lock, while it holds the borrow.
    converting, finish = threading.Event(), threading.Event()

    class Slow:
        def __float__(self):
            converting.set()
            finish.wait(30)
            return 1.0

    writer = threading.Thread(target=obs.record_histogram, args=("m", Slow()))
    writer.start()
    try:
        assert converting.wait(30)
        started = time.monotonic()
        with raises_exactly(RuntimeError, "Already mutably borrowed"):
            obs.metrics()
        with raises_exactly(RuntimeError, "Already borrowed"):
            obs.record_log("I", "l", "other thread")
        assert time.monotonic() - started < 5  # refused, not queued behind the writer
    finally:
        finish.set()
        writer.join()
    assert [m.name for m in obs.metrics()] == ["m"] and obs.logs() == []
