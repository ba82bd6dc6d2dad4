"""Rule-tree pieces and limits the rules, actions and hardening tests share."""

MAX = 9007199254740991  # the largest JS-safe integer
NO_TARGET = "AST: action references target but none supplied"


def lit(value):
    return {"type": "literal", "value": value}


def dice(equation):
    return {"type": "dice", "equation": equation}


def math(op, left, right):
    return {"type": "math", "op": op, "left": left, "right": right}


def prop_ref(target, name):
    return {"type": "prop_ref", "target": target, "property": name}
