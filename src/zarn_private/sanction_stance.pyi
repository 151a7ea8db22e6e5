"""The enforcement stance: advisory or enforce."""

class SanctionStance:
    """The two enforcement stances."""

    ADVISORY: str
    ENFORCE: str
    def __init__(self) -> None: ...

def resolve_sanction_stance() -> str:
    """
    The stance named by ZARN_SANCTION_STANCE: "enforce" when it is exactly that, else "advisory".
    """

