"""Runtime control and governance for calls to large language model providers."""
