"""Prints, as one JSON object, the botocore shapes that bound IAM role and
SAML provider ARNs and STS sessions: each shape's min, max and pattern."""
import json

import botocore.session

session = botocore.session.get_session()
iam = session.get_service_model("iam")
sts = session.get_service_model("sts")
shapes = {}
for model, names in ((iam, ["roleNameType", "pathType", "SAMLProviderNameType"]),
                     (sts, ["roleDurationSecondsType", "tagKeyType", "tagValueType",
                            "tagListType"])):
    for name in names:
        shapes[name] = model.shape_for(name).metadata
print(json.dumps({"botocore": botocore.__version__, "shapes": shapes}))
