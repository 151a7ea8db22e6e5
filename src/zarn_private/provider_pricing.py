"""Model prices for the inference-cost estimate (package configuration: a
deployment may replace this module).

`PRICING` maps a model name, exactly as the host records it in a trace's
"metadata" → "model" (no trimming, no case folding), to a price entry:

    "input_per_million"   US dollars for one million tokens sent to the model
    "output_per_million"  US dollars for one million tokens received from it

`zarn_private.cost_gauge` binds this very dict when it is loaded and reads it
at every call, so a model added to it (or a price changed in it) counts at
once. A model without an entry has no estimated cost (none); an entry must
carry both keys, as numbers.

The shipped prices are list prices per million tokens as published by the
providers at the time of writing; they change, and a deployment that bills
from these figures should keep its own table.
"""

PRICING = {
    # OpenAI
    "gpt-4o": {"input_per_million": 2.5, "output_per_million": 10.0},
    "gpt-4o-mini": {"input_per_million": 0.15, "output_per_million": 0.6},
    "gpt-4.1": {"input_per_million": 2.0, "output_per_million": 8.0},
    "gpt-4.1-mini": {"input_per_million": 0.4, "output_per_million": 1.6},
    "gpt-3.5-turbo": {"input_per_million": 0.5, "output_per_million": 1.5},
    # Anthropic
    "claude-3-5-sonnet-20241022": {"input_per_million": 3.0, "output_per_million": 15.0},
    "claude-3-5-haiku-20241022": {"input_per_million": 0.8, "output_per_million": 4.0},
    "claude-3-opus-20240229": {"input_per_million": 15.0, "output_per_million": 75.0},
    # Google
    "gemini-1.5-pro": {"input_per_million": 1.25, "output_per_million": 5.0},
    "gemini-1.5-flash": {"input_per_million": 0.075, "output_per_million": 0.3},
}

__all__ = ["PRICING"]
