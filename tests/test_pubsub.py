import pytest

import velmora._velmora_native as vn
from conftest import raises_exactly


@pytest.fixture
def broker():
    return vn.InMemoryPubSub()


def offsets(messages):
    return [m.offset for m in messages]


# --- publish, offsets and the ring ---


def test_offsets_run_across_topics_and_topic_offsets_keep_the_newest(broker):
    assert broker.topic_offsets() == {}
    deliveries = [broker.publish(t, b"p") for t in ("b", "a", "b")]
    assert [d.offset for d in deliveries] == [0, 1, 2]
    assert [d.topic for d in deliveries] == ["b", "a", "b"]
    got = broker.topic_offsets()
    assert got == {"a": 1, "b": 2}
    assert list(got) == ["a", "b"]
    assert broker.message_count == 3


def test_ring_evicts_oldest_without_regard_to_cursors():
    broker = vn.InMemoryPubSub(retained_messages=1)
    sub = broker.subscribe("t")
    broker.publish("t", b"first")
    broker.publish("t", b"second")
    assert broker.message_count == 1
    assert broker.retained_messages == 1
    [only] = broker.poll(sub.name)
    assert (only.payload, only.offset) == (b"second", 1)
    assert broker.topic_offsets() == {"t": 1}


def test_texts_are_kept_untrimmed_and_compared_bytewise(broker):
    sub = broker.subscribe("a")
    broker.publish(" a ", b"1")
    assert broker.publish(" a ", b"2").delivered_to == []
    assert broker.poll(sub.name) == []
    assert broker.latest("a") is None
    assert broker.latest(" a ").topic == " a "
    assert broker.latest("A") is None


def test_delivered_to_lists_matching_subscriptions_in_byte_order(broker):
    # U+1F600 sorts after U+FF5E by UTF-8 bytes (before it by UTF-16), and "B" before "a".
    for name in ("\U0001F600", "a", "\uFF5E", "B"):
        broker.subscribe("*", name=name)
    broker.subscribe("x", name="only-x")
    delivery = broker.publish("y", b"p")
    assert delivery.delivered_to == ["B", "a", "\uFF5E", "\U0001F600"]
    assert delivery.subscriber_count == 4
    listed = delivery.delivered_to
    listed.append("mutated")
    assert delivery.delivered_to == ["B", "a", "\uFF5E", "\U0001F600"]
    assert delivery.delivered_to is not delivery.delivered_to


def test_delivered_to_follows_subscription_changes_between_publishes(broker):
    assert broker.publish("t", b"1").delivered_to == []
    broker.subscribe("t", name="b")
    assert broker.publish("t", b"2").delivered_to == ["b"]
    broker.subscribe("*", name="a")
    earlier = broker.publish("t", b"3")
    assert earlier.delivered_to == ["a", "b"]
    assert broker.publish("u", b"4").delivered_to == ["a"]
    assert broker.publish("t", b"5").delivered_to == ["a", "b"]
    with pytest.raises(ValueError):
        broker.subscribe("u", name="a")
    assert broker.publish("u", b"6").delivered_to == ["a"]
    assert broker.unsubscribe("b") is True
    assert broker.publish("t", b"7").delivered_to == ["a"]
    assert earlier.delivered_to == ["a", "b"]  # a delivery keeps the list of its own publish


def test_delivered_to_stays_right_across_many_topics(broker):
    broker.subscribe("t3", name="x")
    for _ in range(2):
        for i in range(20):
            assert broker.publish(f"t{i}", b"p").delivered_to == (["x"] if i == 3 else [])
    broker.subscribe("t5", name="y")
    assert broker.publish("t5", b"p").delivered_to == ["y"]
    assert broker.publish("t3", b"p").delivered_to == ["x"]


def test_star_is_the_wildcard_only_for_subscriptions(broker):
    everything = broker.subscribe("*")
    literal = broker.subscribe("x")
    broker.publish("*", b"star")
    broker.publish("x", b"x")
    assert [m.topic for m in broker.poll(everything.name)] == ["*", "x"]
    assert [m.topic for m in broker.poll(literal.name)] == ["x"]
    assert broker.latest("*").topic == "x"
    assert broker.latest().topic == "x"


@pytest.mark.parametrize(
    "payload, expected",
    [(b"\x00\x01", b"\x00\x01"), (bytearray(b"ab"), b"ab"), ([1, 255], b"\x01\xff"), ((7,), b"\x07")],
)
def test_payload_forms_are_copied(broker, payload, expected):
    sub = broker.subscribe("t")
    broker.publish("t", payload)
    if isinstance(payload, bytearray):
        payload[0] = 0
    [m] = broker.poll(sub.name)
    assert m.payload == expected
    assert broker.latest("t").payload == expected


# --- subscriptions ---


def test_generated_names_use_a_counter_that_moves_past_collisions(broker):
    assert broker.subscribe("t", name="subscription-1").name == "subscription-1"
    with pytest.raises(ValueError, match="^duplicate subscription name: subscription-1$"):
        broker.subscribe("t")
    assert broker.subscribe("t").name == "subscription-2"
    assert broker.subscribe("t", name=None).name == "subscription-3"
    assert broker.subscriber_count == 3


def test_duplicate_explicit_name_is_refused_and_existing_cursor_kept(broker):
    sub = broker.subscribe("a", name=" n ")
    broker.publish("a", b"1")
    with pytest.raises(ValueError, match='^duplicate subscription name:  n $'):
        broker.subscribe("b", name=" n ")
    assert broker.subscribe("a", name="n").name == "n"  # another name: the blanks count
    assert offsets(broker.poll(" n ")) == [0]


def test_replay_starts_at_oldest_retained_message_of_any_topic():
    broker = vn.InMemoryPubSub(retained_messages=3)
    empty_replay = broker.subscribe("a", replay_from_beginning=True)
    for t in ("a", "a", "a", "a", "a", "a", "a", "b", "a", "a"):
        broker.publish(t, b"p")
    # The ring holds offsets 7 ("b"), 8 and 9.
    replay = broker.subscribe("*", replay_from_beginning=True)
    fresh = broker.subscribe("a")
    assert offsets(broker.poll(replay.name)) == [7, 8, 9]
    assert offsets(broker.poll(empty_replay.name)) == [8, 9]
    assert broker.poll(fresh.name) == []
    broker.publish("a", b"p")
    assert offsets(broker.poll(fresh.name)) == [10]


def test_resubscribing_after_unsubscribe_starts_a_fresh_cursor(broker):
    broker.subscribe("t", name="s")
    broker.publish("t", b"1")
    assert broker.unsubscribe("s") is True
    assert broker.unsubscribe("s") is False
    with pytest.raises(ValueError, match="^unknown subscription: s$"):
        broker.poll("s")
    broker.subscribe("t", name="s")
    assert broker.poll("s") == []
    assert broker.subscriber_count == 1


# --- poll ---


def test_poll_limit_takes_oldest_and_next_poll_continues(broker):
    sub = broker.subscribe("t")
    for i in range(5):
        broker.publish("t", bytes([i + 1]))
        broker.publish("other", b"x")
    assert offsets(broker.poll(sub.name, max_messages=2)) == [0, 2]
    assert offsets(broker.poll(sub.name, max_messages=1)) == [4]
    assert offsets(broker.poll(sub.name, max_messages=None)) == [6, 8]
    assert broker.poll(sub.name) == []


def test_poll_returns_fresh_message_objects(broker):
    sub = broker.subscribe("t")
    broker.publish("t", b"abc")
    [m] = broker.poll(sub.name)
    assert isinstance(m, vn.PubSubMessage)
    assert (m.topic, m.payload, m.offset) == ("t", b"abc", 0)
    assert m.payload is not m.payload
    assert repr(m) == 'PubSubMessage(topic="t", offset=0, payload_len=3)'


def test_latest_on_empty_broker(broker):
    assert broker.latest() is None
    assert broker.latest("*") is None
    assert broker.latest("t") is None


# --- errors ---


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda b: b.publish("", b"p"), ValueError, "pubsub topic must be a non-empty string"),
        (lambda b: b.publish("\u3000\t", b"p"), ValueError, "pubsub topic must be a non-empty string"),
        (lambda b: b.publish("t", b""), ValueError, "pubsub payload must be non-empty bytes"),
        (lambda b: b.publish("t", []), ValueError, "pubsub payload must be non-empty bytes"),
        (lambda b: b.subscribe(" "), ValueError, "pubsub topic must be a non-empty string"),
        (lambda b: b.subscribe("t", name=" "), ValueError, "pubsub subscription name must be a non-empty string"),
        (lambda b: b.poll(""), ValueError, "pubsub subscription name must be a non-empty string"),
        (lambda b: b.poll("nope", max_messages=0), ValueError, "unknown subscription: nope"),
        (lambda b: b.poll("s", max_messages=0), ValueError, "max_messages must be positive when provided"),
        (lambda b: b.unsubscribe("  "), ValueError, "pubsub subscription name must be a non-empty string"),
        (lambda b: b.latest(""), ValueError, "pubsub topic must be a non-empty string"),
        (lambda b: b.poll("s", max_messages=-1), OverflowError, None),
        (
            lambda b: b.publish("t", "text"),
            TypeError,
            "argument 'payload': a str is not accepted where a byte sequence is expected",
        ),
        (lambda b: b.publish("t", [256]), OverflowError, "out of range integral type conversion attempted"),
        (lambda b: b.publish(1, b"p"), TypeError, "argument 'topic': 'int' object is not an instance of 'str'"),
        (lambda b: b.publish("\ud800", b"p"), UnicodeEncodeError, None),
        (lambda b: b.latest(b"t"), TypeError, "argument 'topic': 'bytes' object is not an instance of 'str'"),
        (
            lambda b: b.subscribe("t", replay_from_beginning=1),
            TypeError,
            "argument 'replay_from_beginning': 'int' object is not an instance of 'bool'",
        ),
        (
            lambda b: b.subscribe("t", "name"),
            TypeError,
            "InMemoryPubSub.subscribe() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda b: b.poll(vn.InMemoryPubSub().subscribe("t")),
            TypeError,
            "argument 'subscription': 'PubSubSubscription' object is not an instance of 'str'",
        ),
        (
            lambda b: b.unsubscribe(None),
            TypeError,
            "argument 'subscription': 'None' is not an instance of 'str'",
        ),
    ],
)
def test_errors(call, exc, text):
    broker = vn.InMemoryPubSub()
    broker.subscribe("t", name="s")
    with raises_exactly(exc, text):
        call(broker)
    assert broker.message_count == 0
    assert broker.subscriber_count == 1


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((), {"retained_messages": 0}, ValueError, "retained_messages must be positive"),
        ((), {"retained_messages": -1}, OverflowError, None),
        ((), {"retained_messages": "8"}, TypeError, None),
        ((8,), {}, TypeError, "InMemoryPubSub.__new__() takes 0 positional arguments but 1 was given"),
    ],
)
def test_constructor_errors(args, kwargs, exc, text):
    with raises_exactly(exc, text):
        vn.InMemoryPubSub(*args, **kwargs)


def test_reprs_quote_texts(broker):
    delivery = broker.publish('a"b', b"p")
    assert repr(delivery) == 'PubSubDelivery(topic="a\\"b", offset=0, subscriber_count=0)'
    sub = broker.subscribe("t\n", name="n\\")
    assert repr(sub) == 'PubSubSubscription(name="n\\\\", topic="t\\n")'
    assert (sub.name, sub.topic) == ("n\\", "t\n")


def test_arguments_converted_before_the_lock_may_call_back_into_the_broker(broker):
    # Methods take a shared borrow and hold the mutex only around the broker call, so an argument whose
    # conversion uses the same broker neither deadlocks nor conflicts.
    sub = broker.subscribe("t")

    class Limit:
        def __index__(self):
            broker.publish("t", b"from __index__")
            return 5

    assert [m.payload for m in broker.poll(sub.name, max_messages=Limit())] == [b"from __index__"]


# --- PubSubMessage ---


def test_message_constructor_and_getters():
    m = vn.PubSubMessage(" t ", bytearray(b"xy"), offset=2**64 - 1)
    assert (m.topic, m.payload, m.offset) == (" t ", b"xy", 2**64 - 1)
    assert vn.PubSubMessage("t", [1]).offset == 0
    assert repr(vn.PubSubMessage('q"', b"abc", 7)) == 'PubSubMessage(topic="q\\"", offset=7, payload_len=3)'


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((" ", b"p"), ValueError, "pubsub topic must be a non-empty string"),
        (("t", b""), ValueError, "pubsub payload must be non-empty bytes"),
        # Every argument is converted before the value checks run.
        ((" ", b"", "x"), TypeError, "argument 'offset': 'str' object cannot be interpreted as an integer"),
        ((" ", "p"), TypeError, "argument 'payload': a str is not accepted where a byte sequence is expected"),
        ((None, b"p"), TypeError, "argument 'topic': 'None' is not an instance of 'str'"),
        (("t", b"p", -1), OverflowError, None),
    ],
)
def test_message_constructor_errors(args, exc, text):
    with raises_exactly(exc, text):
        vn.PubSubMessage(*args)


@pytest.mark.parametrize("cls", [vn.PubSubSubscription, vn.PubSubDelivery])
def test_result_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()
    assert cls.__doc__ is None


def test_class_signatures():
    assert vn.InMemoryPubSub.__text_signature__ == "(*, retained_messages=1024)"
    assert vn.PubSubMessage.__text_signature__ == "(topic, payload, offset=0)"
    assert vn.InMemoryPubSub.subscribe.__text_signature__ == "($self, topic, *, name=None, replay_from_beginning=False)"
