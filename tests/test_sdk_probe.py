import threading

import pytest

from zarn_private import sdk_directory as directory_module
from zarn_private import sdk_probe
from zarn_private.sdk_directory import SdkDirectory, sdk_directory
from zarn_private.sdk_probe import _detect_openai_transport, _get_base_url, inspect_client

UNDETECTED = (
    "Unable to detect transport automatically.\n"
    "\n"
    "Please specify the transport manually.\n"
    "\n"
    "Example:\n"
    'client = z.wrap(OpenAI(base_url="..."), transport="vllm")'
)


@pytest.fixture(autouse=True)
def _empty_directory():
    sdk_directory.clear()
    yield
    sdk_directory.clear()


# -- client registry ----------------------------------------------------------


def test_the_process_wide_directory():
    import importlib

    assert type(sdk_directory) is SdkDirectory
    assert importlib.import_module("zarn_private.sdk_directory").sdk_directory is sdk_directory
    assert directory_module.sdk_directory._clients == {}


def test_register_get_has_and_replace():
    first, second = object(), object()
    sdk_directory.register("openai", first)
    assert sdk_directory.get("openai") is first
    sdk_directory.register(provider="openai", client=second)
    assert sdk_directory.get(provider="openai") is second
    assert sdk_directory.has("openai") is True
    assert sdk_directory.has("groq") is False
    assert sdk_directory._clients == {"openai": second}


def test_a_none_client_is_an_entry_without_a_client():
    sdk_directory.register("openai", None)
    assert sdk_directory.has("openai") is True
    with pytest.raises(RuntimeError) as err:
        sdk_directory.get("openai")
    assert str(err.value) == "No client registered for provider 'openai'"


@pytest.mark.parametrize("provider", ["groq", "azure-openai", "日本", "a'b", " "])
def test_get_of_an_unregistered_provider(provider):
    with pytest.raises(RuntimeError) as err:
        sdk_directory.get(provider)
    assert str(err.value) == f"No client registered for provider '{provider}'"
    assert sdk_directory._clients == {}


def test_clear_removes_everything():
    for name in ("openai", "groq", "anthropic"):
        sdk_directory.register(name, object())
    clients = sdk_directory._clients
    sdk_directory.clear()
    assert clients == {} and sdk_directory._clients is clients
    for name in ("openai", "groq", "anthropic"):
        assert not sdk_directory.has(name)
        with pytest.raises(RuntimeError):
            sdk_directory.get(name)


def test_register_refuses_an_empty_provider():
    with pytest.raises(ValueError) as err:
        sdk_directory.register("", object())
    assert str(err.value) == "Provider is required."
    assert sdk_directory._clients == {}


class Text(str):
    pass


@pytest.mark.parametrize("provider", [None, 1, b"openai", Text("openai")])
def test_providers_must_be_text(provider):
    directory = SdkDirectory()
    with pytest.raises(TypeError):
        directory.register(provider, object())
    with pytest.raises(TypeError):
        directory.get(provider)
    with pytest.raises(TypeError):
        directory.has(provider)
    assert directory._clients == {}


def test_directories_are_separate_and_shared_by_threads():
    own = SdkDirectory()
    own.register("groq", 1)
    assert not sdk_directory.has("groq")

    def work(i):
        for j in range(200):
            sdk_directory.register(f"p{i}-{j}", j)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(sdk_directory._clients) == 1600
    assert sdk_directory.get("p7-199") == 199


# -- client inspection -------------------------------------------------------


class Client:
    def __init__(self, *attrs, **values):
        for name in attrs:
            setattr(self, name, object())
        for name, value in values.items():
            setattr(self, name, value)


class Url:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize(
    "client, transport, expected",
    [
        (object(), "vllm", ("vllm", "vllm")),
        (Client("messages"), "openai", ("openai", "openai")),
        (None, "", ("", "")),
        (Client("responses"), None, ("openai", "openai")),
        (Client("responses", "messages"), None, ("openai", "openai")),
        (Client("messages"), None, ("anthropic", "anthropic")),
        (Client("messages", "models"), None, ("anthropic", "anthropic")),
        (Client("models"), None, ("google", "google")),
        (Client("responses", base_url="http://localhost:11434/v1"), None, ("openai", "ollama")),
    ],
)
def test_inspect_client(client, transport, expected):
    assert inspect_client(client, transport=transport) == expected
    assert type(inspect_client(client, transport=transport)) is tuple


@pytest.mark.parametrize(
    "base_url, provider",
    [
        (None, "openai"),
        ("", "openai"),
        ("https://api.openai.com/v1", "openai"),
        ("https://API.OpenAI.com", "openai"),
        ("http://localhost:11434", "ollama"),
        ("http://LOCALHOST:11434/v1", "ollama"),
        ("http://127.0.0.1:11434/v1", "ollama"),
        ("http://localhost:1234/v1", "lmstudio"),
        ("http://127.0.0.1:1234", "lmstudio"),
        ("https://api.deepinfra.com/v1/openai", "deepinfra"),
        ("https://api.groq.com/openai/v1", "groq"),
        ("https://api.fireworks.ai/inference/v1", "fireworks"),
        ("https://api.together.xyz/v1", "together"),
        ("https://openrouter.ai/api/v1", "openrouter"),
        ("https://my-resource.openai.azure.com/openai", "azure-openai"),
        ("https://groq.together.example", "groq"),
        ("https://together-openrouter.example", "together"),
        ("https://user:pw@API.GROQ.com:8443/x", "groq"),
        (Url("https://api.together.xyz/v1"), "together"),
        (Url("http://localhost:1234"), "lmstudio"),
    ],
)
def test_openai_style_providers_from_the_base_url(base_url, provider):
    client = Client("responses", base_url=base_url)
    assert inspect_client(client) == ("openai", provider)
    assert _detect_openai_transport(client) == ("openai", provider)


def test_a_client_without_base_url_is_openai():
    assert inspect_client(Client("responses")) == ("openai", "openai")


@pytest.mark.parametrize(
    "base_url",
    [
        "api.openai.com/v1",  # no scheme and "//": no host
        "localhost:11434",
        "https://sub.api.openai.com/v1",
        "https://api.openai.com.evil.example",
        "http://localhost",
        "http://localhost:8000",
        "http://[::1]:11434",
        "http://0.0.0.0:11434",
        "http://127.0.0.2:1234",
        "https://example.com/groq/v1",  # only the host counts
        "https://vllm.internal:8000/v1",
        Url("https://vllm.internal"),
    ],
)
def test_base_urls_that_match_no_rule(base_url):
    with pytest.raises(RuntimeError) as err:
        inspect_client(Client("responses", base_url=base_url))
    assert str(err.value) == UNDETECTED


@pytest.mark.parametrize(
    "base_url, message",
    [
        ("http://localhost:99999", "Port out of range 0-65535"),
        ("http://localhost:abc", "Port could not be cast to integer value as 'abc'"),
        ("https://api.openai.com:-1/v1", "Port could not be cast to integer value as '-1'"),
        ("http://[::1", "Invalid IPv6 URL"),
    ],
)
def test_url_parser_errors_pass_through(base_url, message):
    with pytest.raises(ValueError) as err:
        inspect_client(Client("responses", base_url=base_url))
    assert str(err.value) == message


@pytest.mark.parametrize("client", [object(), None, 1, "responses", Client("choices", "chat")])
def test_unsupported_client(client):
    with pytest.raises(RuntimeError) as err:
        inspect_client(client)
    assert str(err.value) == "Unsupported client type."


def test_explicit_transport_beats_detection():
    # Detection alone would fail on this client.
    client = Client("responses", base_url="https://vllm.internal:8000/v1")
    assert inspect_client(client, transport="vllm") == ("vllm", "vllm")
    assert inspect_client(Client("messages"), transport="openai") == ("openai", "openai")


@pytest.mark.parametrize("transport", [1, b"vllm", ["vllm"], Text("vllm")])
def test_transport_must_be_text_or_none(transport):
    with pytest.raises(TypeError):
        inspect_client(Client("responses"), transport=transport)


def test_transport_is_keyword_only():
    with pytest.raises(TypeError):
        inspect_client(Client("responses"), "vllm")


class Failing:
    """Attribute lookups fail with a chosen error."""

    def __init__(self, failing, error, **values):
        self._failing = failing
        self._error = error
        self.__dict__.update(values)

    def __getattr__(self, name):
        raise AttributeError(name)

    def __getattribute__(self, name):
        if name in object.__getattribute__(self, "_failing"):
            raise object.__getattribute__(self, "_error")
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("error", [KeyError("responses"), RuntimeError("boom"), ValueError("v")])
def test_a_lookup_error_other_than_attribute_error_propagates(error):
    client = Failing({"responses"}, error, messages=1)
    with pytest.raises(type(error)) as err:
        inspect_client(client)
    assert err.value is error


def test_an_attribute_error_counts_as_absent():
    client = Failing({"responses"}, AttributeError("gone"), messages=1)
    assert inspect_client(client) == ("anthropic", "anthropic")
    client = Failing({"base_url"}, AttributeError("gone"), responses=1)
    assert inspect_client(client) == ("openai", "openai")


def test_a_failing_base_url_property_propagates():
    client = Failing({"base_url"}, PermissionError("no"), responses=1)
    with pytest.raises(PermissionError):
        inspect_client(client)


def test_a_failing_url_text_propagates():
    class BadUrl:
        def __str__(self):
            raise LookupError("text")

    with pytest.raises(LookupError):
        inspect_client(Client("responses", base_url=BadUrl()))


@pytest.mark.parametrize(
    "client, expected",
    [
        (Client(), None),
        (Client(base_url=None), None),
        (Client(base_url=""), ""),
        (Client(base_url="http://x"), "http://x"),
        (Client(base_url=Url("http://y")), "http://y"),
        (Client(base_url=5), "5"),
    ],
)
def test_get_base_url(client, expected):
    assert _get_base_url(client) == expected
    assert _get_base_url(client=client) == expected


def test_a_text_base_url_is_returned_itself():
    url = "http://" + "x" * 10
    assert _get_base_url(Client(base_url=url)) is url


def test_the_url_parser_is_read_on_the_module(monkeypatch):
    import urllib.parse

    seen = []

    def urlsplit(url):
        seen.append(url)
        return urllib.parse.urlsplit("http://api.groq.com")

    monkeypatch.setattr(sdk_probe, "urlsplit", urlsplit)
    assert inspect_client(Client("responses", base_url="http://elsewhere")) == ("openai", "groq")
    assert seen == ["http://elsewhere"]
