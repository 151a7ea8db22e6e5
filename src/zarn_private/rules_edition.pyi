"""The version label of the policy rules."""

RULES_EDITION: str

def get_rules_edition() -> str:
    """The value of RULES_EDITION."""

