import struct

import pytest

import _quorvel as q

TEXT_ENUMS = {
    "SpawnSource": ("How an agent was created.",
                    ["Evolution", "Template", "Clone", "User", "Imprint", "Opportunistic"],
                    ["evolution", "template", "clone", "user", "imprint", "opportunistic"]),
    "AutonomyMode": ("Progressive autonomy levels.",
                     ["Observe", "Suggest", "Supervised", "Autonomous", "Skynet"],
                     ["observe", "suggest", "supervised", "autonomous", "skynet"]),
    "DecisionType": ("Decision types for audit.",
                     ["SpawnAgent", "KillAgent", "PauseAgent", "ResumeAgent", "ScaleAgent", "PromoteAgent",
                      "MutateAgent", "AllocateCapital", "RegimePosture", "EvolveGeneration", "DreamCycle",
                      "RiskOff", "RiskOn", "Graduation", "InternalCross"],
                     ["spawn_agent", "kill_agent", "pause_agent", "resume_agent", "scale_agent", "promote_agent",
                      "mutate_agent", "allocate_capital", "regime_posture", "evolve_generation", "dream_cycle",
                      "risk_off", "risk_on", "graduation", "internal_cross"]),
    "AgentLifecycle": ("Agent lifecycle states.",
                       ["Spawned", "Initializing", "Paper", "Shadow", "Live", "Paused", "Dying", "Mutating",
                        "Terminated"],
                       ["spawned", "initializing", "paper", "shadow", "live", "paused", "dying", "mutating",
                        "terminated"]),
    "StrategyArchetype": ("Strategy archetype templates.",
                          ["Momentum", "MeanReversion", "MarketMaker", "Arbitrage", "Volatility", "EventDriven",
                           "Macro", "Copy", "Liquidation"],
                          ["momentum", "mean_reversion", "market_maker", "arbitrage", "volatility",
                           "event_driven", "macro", "copy", "liquidation"]),
}

EVENTS = [("AgentSpawned", 0), ("AgentTerminated", 1), ("AgentPromoted", 2), ("AgentPaused", 3),
          ("AgentMutated", 4), ("AgentScaled", 5), ("TradeSubmitted", 10), ("TradeFilled", 11),
          ("TradeCanceled", 12), ("InternalCross", 13), ("RegimeChanged", 20), ("RegimeApproaching", 21),
          ("DrawdownBreach", 30), ("KillSwitch", 31), ("VvarExceeded", 32), ("CriticalityWarning", 33),
          ("AvalancheDeploy", 34), ("FactAdded", 40), ("OpportunitySurfaced", 41), ("CausalBreak", 42),
          ("CrowdingAlert", 50), ("OpportunityDetected", 51), ("GenerationComplete", 60), ("NewSpecies", 61),
          ("DreamComplete", 62), ("Suggestion", 70), ("ModelUpdated", 71), ("GraduationProposed", 72),
          ("MarketResolved", 80), ("ViewShift", 81), ("ModeChanged", 90), ("GraduationApproved", 91),
          ("IncidentDetected", 100), ("IncidentContained", 101), ("IncidentResolved", 102)]


def siphash13_zero_key(data: bytes) -> int:
    """Reference SipHash-1-3 with an all-zero key, written from the published algorithm."""
    mask = (1 << 64) - 1
    rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & mask
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    n = len(data)
    tail = data[n - n % 8:] + bytes(7 - n % 8) + bytes([n & 0xFF])
    for i in range(0, n - n % 8, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m; rnd(); v0 ^= m
    m = int.from_bytes(tail, "little")
    v3 ^= m; rnd(); v0 ^= m
    v2 ^= 0xFF
    rnd(); rnd(); rnd()
    return v0 ^ v1 ^ v2 ^ v3


def expected_hash(value):
    h = struct.unpack("<q", struct.pack("<Q", siphash13_zero_key(struct.pack("<Q", value))))[0]
    return -2 if h == -1 else h


@pytest.mark.parametrize("cls_name", sorted(TEXT_ENUMS))
def test_text_enum_members(cls_name):
    doc, names, texts = TEXT_ENUMS[cls_name]
    cls = getattr(q, cls_name)
    assert cls.__doc__ == doc
    assert [k for k in vars(cls) if not k.startswith("_") and k != "value"] == names
    for value, (name, text) in enumerate(zip(names, texts)):
        member = getattr(cls, name)
        assert getattr(cls, name) is member
        assert (repr(member), str(member), member.value, int(member)) == (f"{cls_name}.{name}", text, text, value)
        assert member == value and value == member and not (member != value)
        assert hash(member) == expected_hash(value) != hash(value)
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls_name}$"):
        cls()
    with pytest.raises(AttributeError):
        getattr(cls, names[0]).value = "x"


def test_event_type_values_and_texts():
    cls = q.HiveEventType
    assert cls.__doc__ == "Hive event types."
    assert [k for k in vars(cls) if not k.startswith("_")] == [n for n, _ in EVENTS]
    for name, value in EVENTS:
        member = getattr(cls, name)
        assert int(member) == value and member == value
        assert repr(member) == str(member) == f"HiveEventType.{name}"
        assert hash(member) == expected_hash(value)
    assert not hasattr(cls.ViewShift, "value")
    values = {v for _, v in EVENTS}
    for gap in (6, 14, 99):
        assert gap not in values and all(getattr(cls, n) != gap for n, _ in EVENTS)


def test_comparisons():
    D, A, S = q.DecisionType, q.AutonomyMode, q.SpawnSource
    assert D.RiskOn == 12 and 12 == D.RiskOn and not (D.RiskOn != 12)
    assert not (D.RiskOn == True) and D.KillAgent == True  # noqa: E712
    assert not (S.Evolution == D.SpawnAgent) and S.Evolution != D.SpawnAgent
    assert not (A.Observe == 0.0) and A.Observe != "observe" and A.Observe != 2**70

    class Idx:
        def __index__(self):
            return 3
    assert A.Autonomous == Idx()
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"A.Observe {op} A.Suggest")
    # Members share dict entries with each other, not with their integer values.
    table = {D.RiskOn: "member"}
    assert 12 not in table and table[D.RiskOn] == "member"



HIVE_ORDER = ["AutonomyMode", "AgentLifecycle", "SpawnSource", "PheromoneChannel", "Severity", "StrategyArchetype",
              "DecisionType", "HiveEventType", "ChannelConfig", "MarketPheromones", "HiveConfig", "StrategyGenome",
              "HiveAgent", "CriticalityReport", "HiveDecision", "ConsensusView", "InternalMarket", "ImprintAction",
              "Incident", "SwarmStatus", "ExecutionSlice", "ExecutionPlan", "CausalEdge", "CausalGraph",
              "PheromoneField", "ReputationSystem", "ConsensusEngine", "CriticalityMonitor", "SelfImpactModel",
              "ImprintSystem", "CausalEngine", "MAPElitesArchive", "MetamorphicExecutor", "AutonomyController",
              "KillChain", "AgentFactory", "SwarmCoordinator"]


def test_hive_classes_registered_in_order_and_last():
    names = list(q.__all__)
    present = [n for n in HIVE_ORDER if n in names]
    assert present == HIVE_ORDER
    positions = [names.index(n) for n in present]
    assert positions == sorted(positions)
    assert names[-1] == "SwarmCoordinator" and positions[0] == len(names) - len(present)


def test_member_hashes_equal_in_another_process():
    import os
    import subprocess
    import sys
    code = "import _quorvel as q; print([hash(m) for m in (q.SpawnSource.Clone, q.HiveEventType.KillSwitch)])"
    env = dict(os.environ, PYTHONHASHSEED="12345")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.strip() == str([hash(q.SpawnSource.Clone), hash(q.HiveEventType.KillSwitch)])


@pytest.mark.parametrize("member,value", [(q.Severity.Sev1Critical, 1), (q.Severity.Sev4Low, 4),
                                          (q.PheromoneChannel.Bullish, 0), (q.PheromoneChannel.RegimeMR, 8)])
def test_coordination_enum_hashes(member, value):
    assert hash(member) == expected_hash(value) and int(member) == value
