"""Route scoring and selection of `zarn_private.vendor_picker` written plainly
in Python, as the interpreter computes them: the tests check the native
module against it, and the benchmark times it next to the native entry
points."""


def score(stats):
    latency = stats.get("latency_p95", 9999)
    first_token = stats.get("first_token_p95", latency)
    gap = stats.get("mean_gap_p95", 0)
    error = stats.get("error_rate", 1)
    return latency * 0.5 + first_token * 0.2 + gap * 0.1 + error * 5000


def best_provider(current_provider, registry):
    scores = {}
    for key, stats in registry.items():
        try:
            provider, _ = key.split(":", 1)
        except Exception:
            continue
        scores.setdefault(provider, []).append(score(stats))
    if not scores:
        return None
    means = sorted((sum(v) / len(v), p) for p, v in scores.items())
    for _, provider in means:
        if provider != current_provider:
            return provider
    return None


def best_model(provider, registry):
    pairs = []
    for key, stats in registry.items():
        parts = key.split(":", 1)
        if len(parts) != 2 or parts[0] != provider:
            continue
        pairs.append((score(stats), parts[1]))
    return min(pairs)[1] if pairs else None
