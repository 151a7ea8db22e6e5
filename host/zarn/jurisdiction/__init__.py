"""Stand-in for the host's jurisdiction services: the regime registry (which
regime profile is active), regime profiles (one module per regime under
`profiles`), the jurisdiction context and the obligation resolver."""
