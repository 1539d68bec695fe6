"""Answers the desktop's head-office client relies on: the model list handed out at
enrolment and snapshot times that tell two pictures apart."""
import unittest

from test_headoffice_sim import JPEG_A, JPEG_B, HeadOfficeTest


class Models(HeadOfficeTest):
    def test_enrolment_hands_out_the_configured_models(self):
        self.assertEqual(self.ho.ok("POST", "/api/agent/enrol", {"site_token": "DEMO-SHOP-1"})["models"], [])
        model = {"name": "face", "url": "https://models.example/face.onnx", "sha256": "ab" * 32, "bytes": 1048576}
        self.ho.ok("PUT", "/_sim/models", {"models": [model]})
        self.assertEqual(self.ho.ok("POST", "/api/agent/enrol", {"site_token": "DEMO-SHOP-1"})["models"], [model])
        status, _, _ = self.ho.call("PUT", "/_sim/models", {"models": "face"})
        self.assertEqual(status, 400)
        self.ho.ok("POST", "/_sim/reset", {"seed": False})
        self.assertEqual(self.ho.ok("POST", "/api/agent/enrol", {"site_token": "DEMO-SHOP-1"})["models"], [])


class SnapshotTimes(HeadOfficeTest):
    args = ("--no-seed",)

    def test_two_snapshots_within_one_second_have_different_times(self):
        token = self.agent()
        self.ho.ok("PUT", "/_sim/sites/demo-shop/cameras", {"cameras": [{"camera_id": "door", "host": "10.0.0.5"}]})
        access = self.login()["access_token"]
        times = []
        for picture in (JPEG_A, JPEG_B):
            self.ho.ok("PUT", "/api/agent/cameras/door/snapshot", token=token, raw=picture,
                       headers={"Content-Type": "image/jpeg"}, want=204)
            (cam,) = self.ho.ok("GET", "/api/cameras", token=access)
            times.append(cam["snapshot_at"])
            self.assertRegex(cam["snapshot_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
            self.assertEqual(self.ho.ok("GET", cam["snapshot"]["url"], token=access), picture)
        self.assertNotEqual(times[0], times[1])


if __name__ == "__main__":
    unittest.main()
